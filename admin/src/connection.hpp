// One accepted connection served as HTTP/1 until the peer leaves, an error occurs or the
// runtime shuts down.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <memory>

#include "routes.hpp"

namespace vorn::admin {

// Connection sockets carry the worker context's own executor type rather than the polymorphic
// one: every frame and pending operation of an idle connection is smaller for it.
using ConnectionExecutor = boost::asio::io_context::executor_type;
using ConnectionSocket = boost::asio::basic_stream_socket<boost::asio::local::stream_protocol, ConnectionExecutor>;

// Takes the connection over on its socket's worker: every burst of requests is served by a
// detached coroutine, and between bursts the connection waits as a bare socket with one pending
// readiness wait, so an idle connection holds no coroutine frame and no buffer.
//
// The parking is there for memory: an idle connection must cost at most 1 KiB of the server's
// memory, as a proxy may hold thousands of them. One coroutine for a connection's whole life cost
// 1.32 to 1.45 KiB per idle connection (its frame, the session and the read buffer); parked it is
// 0.53 KiB, level with nginx's 0.51 (bench/vs-nginx.sh measures both). Serving
// a burst from one long-lived coroutine would be simpler and would break that goal.
void serve_connection(ConnectionSocket socket, std::shared_ptr<const RouteTable> routes);

}  // namespace vorn::admin
