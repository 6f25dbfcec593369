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
void serve_connection(ConnectionSocket socket, std::shared_ptr<const RouteTable> routes);

}  // namespace vorn::admin
