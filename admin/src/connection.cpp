#include "connection.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <climits>

#include "http_session.hpp"

namespace vorn::admin {

namespace net = boost::asio;
using Socket = net::local::stream_protocol::socket;

namespace {

constexpr auto kAwait = net::as_tuple(net::use_awaitable);

// Writes everything the session has queued; waits for the peer only when the socket is full,
// so a client that never reads stalls its own connection and nothing else.
net::awaitable<std::optional<std::string>> flush(Socket& s, HttpSession& session) {
  while (session.has_output()) {
    auto iov = session.output();
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(iov.data());
    msg.msg_iovlen = std::min<std::size_t>(iov.size(), IOV_MAX);
    // MSG_NOSIGNAL: the proxy may hang up mid-response; that is an error value, not a signal.
    ssize_t n = ::sendmsg(s.native_handle(), &msg, MSG_NOSIGNAL);
    if (n >= 0) {
      session.consume_output(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return error_text(errno);
    auto [ec] = co_await s.async_wait(Socket::wait_write, kAwait);
    if (ec) co_return error_text(ec.value());
  }
  co_return std::nullopt;
}

}  // namespace

net::awaitable<void> serve_connection(Socket s, std::shared_ptr<const RouteTable> routes) {
  boost::system::error_code ignored;
  s.non_blocking(true, ignored);
  std::optional<std::string> failure;
  // The session and its buffers exist only while bytes are in flight: an idle connection costs
  // its socket and this frame, nothing more.
  std::unique_ptr<HttpSession> session;
  bool done = false;
  while (!done) {
    auto [wec] = co_await s.async_wait(Socket::wait_read, kAwait);
    if (wec) {
      failure = error_text(wec.value());
      break;
    }
    if (!session) session = std::make_unique<HttpSession>(*routes);
    // Read until the socket is drained: with one thread per context the next edge cannot be
    // missed once we are back in async_wait.
    for (;;) {
      auto space = session->read_space();
      ssize_t n = ::recv(s.native_handle(), space.data(), space.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        failure = error_text(errno);
        done = true;
        break;
      }
      if (n == 0)
        session->end_of_input();
      else
        session->commit(static_cast<std::size_t>(n));
      if (session->has_output()) {
        if (auto err = co_await flush(s, *session)) {
          failure = std::move(err);
          done = true;
          break;
        }
      }
      if (session->closing()) {
        done = true;
        break;
      }
    }
    if (!done && session->quiet()) session.reset();
  }
  if (!failure && session && session->error()) failure = session->error();
  if (failure) spdlog::debug("UI connection error: {}", *failure);
  s.shutdown(Socket::shutdown_both, ignored);
  s.close(ignored);
}

}  // namespace vorn::admin
