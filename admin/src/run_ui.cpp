#include "run_ui.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "log_bridge.hpp"
#include "logger/config.hpp"
#include "routes.hpp"
#include "socket.hpp"

namespace vorn::admin {

namespace net = boost::asio;
using Acceptor = net::local::stream_protocol::acceptor;

namespace {

void print_banner(const std::string& path) {
  std::string banner = "\nVorn Browser Admin UI\n=====================\nSocket: " + path + "\n\n";
  // Flushed at once: a supervisor reading a pipe must see the banner as soon as it exists.
  if (std::fwrite(banner.data(), 1, banner.size(), stdout) != banner.size() || std::fflush(stdout) != 0) {
    int err = errno;
    std::clearerr(stdout);
    throw FatalError("failed printing to stdout: " + error_text(err));
  }
}

bool out_of_resources(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// Takes every connection the listener holds on each wake-up, until EAGAIN: a client that opens
// thousands at once then finds the backlog emptied as fast as it fills, where one accept per
// wake-up left it full and the client's connects failing with EAGAIN. accept4 makes each socket
// non-blocking and close-on-exec in the same call, and hands it over without Asio ever knowing it.
// The workers get them in batches, each woken once per batch: an eventfd write per connection cost
// the accepting thread about twice what the accept itself did (bench/README.md has the figures).
net::awaitable<void> accept_loop(Acceptor& acceptor, Runtime& runtime, std::shared_ptr<const RouteTable> routes,
                                 net::steady_timer& backoff, const bool& stopping) {
  constexpr std::size_t kBatch = 64;
  // At most a full backlog per turn: a client connecting as fast as we accept must not keep the
  // signals from their turn.
  constexpr int kTurn = 4096;
  const int listener = acceptor.native_handle();
  std::vector<int> batch;
  batch.reserve(kBatch);
  // Checked before each accept: a stop may come before the first turn (a worker that failed at once).
  // A while, not a for: the stop is set by another coroutine while this one waits.
  int taken = 0;
  while (!stopping) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    int err = fd < 0 ? errno : 0;
    if (fd >= 0) batch.push_back(fd);
    const bool more = fd >= 0 && ++taken < kTurn;
    // Nothing is held across a suspension: a stop must find every accepted socket with a worker.
    if (!batch.empty() && (!more || batch.size() == kBatch)) {
      runtime.adopt(batch, routes);
      batch.clear();
    }
    if (more) continue;
    boost::system::error_code ec;
    if (fd >= 0) {
      // The listener may still hold connections whose edge has passed: resume without waiting for one.
      co_await net::post(acceptor.get_executor(), net::redirect_error(net::use_awaitable, ec));
    } else if (err == EINTR || err == ECONNABORTED || err == EPROTO) {
      continue;  // interrupted, or a connection gone before it was taken (Asio skipped those too)
    } else if (err == EAGAIN || err == EWOULDBLOCK) {
      // Only this thread runs the main context, so no edge can pass between the EAGAIN and the wait.
      co_await acceptor.async_wait(Acceptor::wait_read, net::redirect_error(net::use_awaitable, ec));
    } else {
      // Boost's category, as when Asio reported these: the same text, and under UBSan its check of the
      // category's type needs no descriptor, of which there may be none left.
      spdlog::error("UI accept error: {}",
                    error_text(boost::system::error_code(err, boost::system::system_category())));
      // Out of descriptors the listener stays readable: without a pause the loop would spin a
      // core at 100% until one frees up.
      if (out_of_resources(err)) {
        backoff.expires_after(std::chrono::milliseconds(10));
        co_await backoff.async_wait(net::redirect_error(net::use_awaitable, ec));
      }
    }
    taken = 0;  // the connections still in the backlog when the stop comes are reset with the listener
  }
}

}  // namespace

std::expected<void, StartupError> run_ui(Runtime& runtime) {
  namespace lg = vornlib_core::logger;
  auto created = lg::Logger::create(lg::LoggerConfig{});
  if (!created) return std::unexpected(StartupError{created.error().message()});
  std::shared_ptr<lg::Logger> logger = std::move(*created);
  install_subscriber(logger, LevelFilter::from_env(std::getenv("SPDLOG_LEVEL")));
  install_fatal_signal_handlers(logger);

  const std::string path = ui_socket_path();
  prepare_socket_path(path);
  print_banner(path);
  spdlog::info("Starting Vorn Browser Admin UI on unix:{}", path);
  auto routes = std::make_shared<const RouteTable>();

  auto& ctx = runtime.main_context();
  boost::system::error_code ec;
  // One wait for both signals, in place before the socket can be reached and kept until the end:
  // a supervisor that signals as soon as the socket answers gets the orderly stop, and a signal
  // that arrives while the loop runs is never lost.
  net::signal_set signals(ctx);
  signals.add(SIGTERM, ec);
  if (ec) throw FatalError("Failed to install SIGTERM handler: " + error_text(ec));
  signals.add(SIGINT, ec);
  bool sigint_failed = static_cast<bool>(ec);

  Acceptor acceptor(ctx);
  acceptor.open(net::local::stream_protocol(), ec);
  if (!ec) ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  if (!ec) acceptor.non_blocking(true, ec);  // the accept loop takes connections until EAGAIN
  if (!ec) {
    try {
      acceptor.bind(net::local::stream_protocol::endpoint(path), ec);
    } catch (const boost::system::system_error& e) {  // the endpoint refuses paths that do not fit
      ec = e.code();
    }
  }
  if (!ec) acceptor.listen(INT_MAX, ec);  // the kernel caps it at the largest backlog allowed
  if (ec) return std::unexpected(StartupError{error_text(ec)});
  spdlog::info("UI server listening on unix:{}", path);

  net::steady_timer backoff(ctx);
  bool stopping = false;
  auto halt = [&] {
    stopping = true;
    acceptor.cancel(ec);
    backoff.cancel();
    signals.cancel(ec);
  };
  auto stop = [&](const char* what) {
    spdlog::info("Received {}, shutting down UI...", what);
    halt();
  };
  // A worker that cannot wait any more has closed its connections and takes no new ones; the others
  // would serve on with less, so the process says why and stops as on a signal, with status 1, for
  // its supervisor to start it afresh.
  std::optional<std::string> worker_failure;
  runtime.on_worker_failure([&](std::error_code wec) {
    if (stopping) return;
    worker_failure = "UI worker wait error: " + error_text(wec);
    spdlog::error("{}", *worker_failure);
    halt();
  });
  if (sigint_failed) {
    stop("SIGINT");  // without a SIGINT handler the server stops as if one had arrived
  } else {
    signals.async_wait([&](const boost::system::error_code& sec, int signo) {
      if (sec) return;
      stop(signo == SIGINT ? "SIGINT" : "SIGTERM");
    });
    net::co_spawn(ctx, accept_loop(acceptor, runtime, routes, backoff, stopping), net::detached);
  }
  ctx.run();
  runtime.on_worker_failure({});  // it refers to this frame

  // The orderly stop. The accept loop has ended; workers still serve the connections they hold
  // until main shuts the runtime down.
  // 1. The socket file first: from here a new client finds no server at the path (ENOENT)
  //    instead of a listener that will never accept it, and a supervisor that waits for the file
  //    to go sees the stop under way. Unlinking before the close also means no client ever meets
  //    a path that refuses connections, which would look like a crash.
  // 2. Then the logger: the writer drains and flushes every record raised so far, the stop event
  //    included. Records raised later by connections still being served are refused and counted.
  // 3. The listener last: nothing accepts from it any more, so the connections in its backlog are
  //    reset when it closes whatever the moment; closing it here keeps the descriptor valid for
  //    every step above.
  ::unlink(path.c_str());
  spdlog::default_logger()->flush();  // the repeats counted and not yet written
  logger->shutdown();
  acceptor.close(ec);
  if (worker_failure) return std::unexpected(StartupError{*worker_failure});
  return {};
}

}  // namespace vorn::admin
