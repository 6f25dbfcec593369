#include "connection.hpp"

#include <spdlog/spdlog.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <climits>

#include "http_session.hpp"

namespace vorn::admin {

namespace net = boost::asio;
using Socket = ConnectionSocket;
template <class T>
using Awaitable = net::awaitable<T, ConnectionExecutor>;

namespace {

constexpr auto kAwait = net::as_tuple(net::use_awaitable_t<ConnectionExecutor>{});

// Writes everything the session has queued; waits for the peer only when the socket is full,
// so a client that never reads stalls its own connection and nothing else.
Awaitable<std::error_code> flush(Socket& s, HttpSession& session) {
  while (session.has_output()) {
    ssize_t n;
    if (auto file = session.front_file()) {
      off_t off = file->offset;
      n = ::sendfile(s.native_handle(), file->fd, &off, file->len);
    } else {
      auto iov = session.output();
      msghdr msg{};
      msg.msg_iov = const_cast<iovec*>(iov.data());
      msg.msg_iovlen = std::min<std::size_t>(iov.size(), IOV_MAX);
      // MSG_NOSIGNAL: the proxy may hang up mid-response; that is an error value, not a signal.
      n = ::sendmsg(s.native_handle(), &msg, MSG_NOSIGNAL);
    }
    if (n >= 0) {
      session.consume_output(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return std::error_code(errno, std::system_category());
    auto [ec] = co_await s.async_wait(Socket::wait_write, kAwait);
    if (ec) co_return ec;
  }
  co_return std::error_code{};
}

// Sessions of connections that went quiet, kept per worker thread for the next burst: the
// buffers are reused instead of being allocated for every request.
class SessionPool {
 public:
  std::unique_ptr<HttpSession> take(const RouteTable& routes) {
    for (auto it = free_.rbegin(); it != free_.rend(); ++it) {
      if (&(*it)->routes() == &routes) {
        auto s = std::move(*it);
        free_.erase(std::next(it).base());
        return s;
      }
    }
    return std::make_unique<HttpSession>(routes);
  }
  void give(std::unique_ptr<HttpSession> s) {
    if (free_.size() >= kMax) return;
    s->reset();
    free_.push_back(std::move(s));
  }

 private:
  static constexpr std::size_t kMax = 64;
  std::vector<std::unique_ptr<HttpSession>> free_;
};

thread_local SessionPool pool;

}  // namespace

namespace {

struct Connection {
  Socket socket;
  std::shared_ptr<const RouteTable> routes;
};

void park(std::unique_ptr<Connection> c);

// The one place a connection's error becomes text.
void finish(Connection& c, std::error_code failure) {
  if (failure) spdlog::debug("UI connection error: {}", error_text(failure));
  boost::system::error_code ignored;
  c.socket.shutdown(Socket::shutdown_both, ignored);
  c.socket.close(ignored);
}

// Serves one burst of traffic: everything that arrives until the connection is quiet again
// (no partial request, nothing left to write), then parks it.
Awaitable<void> serve_burst(std::unique_ptr<Connection> c) {
  Socket& s = c->socket;
  std::error_code failure;
  auto session = pool.take(*c->routes);
  bool done = false;
  for (;;) {
    // Read until the socket is drained, or until a short read shows it was: async_wait re-arms
    // the descriptor (EPOLL_CTL_MOD), which reports data that arrived after that read at once.
    for (;;) {
      auto space = session->read_space();
      ssize_t n = ::recv(s.native_handle(), space.data(), space.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        failure.assign(errno, std::system_category());
        done = true;
        break;
      }
      if (n == 0)
        session->end_of_input();
      else
        session->commit(static_cast<std::size_t>(n));
      if (session->has_output()) {
        if (auto err = co_await flush(s, *session)) {
          failure = err;
          done = true;
          break;
        }
      }
      if (session->closing()) {
        done = true;
        break;
      }
      if (static_cast<std::size_t>(n) < space.size()) break;
    }
    if (done) break;
    if (session->quiet()) {
      pool.give(std::move(session));
      park(std::move(c));
      co_return;
    }
    // A request is half there: wait for the rest with the session kept.
    auto [wec] = co_await s.async_wait(Socket::wait_read, kAwait);
    if (wec) {
      failure = wec;
      break;
    }
  }
  if (!failure) failure = session->error();
  finish(*c, failure);
}

// An idle connection is only its socket and one pending wait: no coroutine, no buffers.
void park(std::unique_ptr<Connection> c) {
  Socket& s = c->socket;
  s.async_wait(Socket::wait_read, [c = std::move(c)](const boost::system::error_code& ec) mutable {
    if (ec) {
      finish(*c, ec);
      return;
    }
    auto ex = c->socket.get_executor();
    net::co_spawn(ex, serve_burst(std::move(c)), net::detached);
  });
}

}  // namespace

void serve_connection(Socket s, std::shared_ptr<const RouteTable> routes) {
  boost::system::error_code ignored;
  s.non_blocking(true, ignored);
  park(std::make_unique<Connection>(Connection{std::move(s), std::move(routes)}));
}

}  // namespace vorn::admin
