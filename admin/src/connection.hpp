// One accepted connection served as HTTP/1 until the peer leaves, an error occurs or the
// runtime shuts down.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <memory>

#include "routes.hpp"

namespace vorn::admin {

boost::asio::awaitable<void> serve_connection(boost::asio::local::stream_protocol::socket socket,
                                              std::shared_ptr<const RouteTable> routes);

}  // namespace vorn::admin
