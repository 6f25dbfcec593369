// A worker whose wait fails: the runtime hands it nothing more, its connections are closed at once,
// and the server says why and stops in order with status 1.
#include "runtime.hpp"

#include <sys/epoll.h>

#include <boost/asio/executor_work_guard.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "loop_support.hpp"
#include "run_ui.hpp"

namespace vorn::admin {
namespace {

namespace fs = std::filesystem;
using test::Client;
using test::get;
using test::send_all;

// Once armed, the first loop to wait again fails with EBADF, and so does every later wait of that
// loop; the other loops wait as usual.
struct FailingWait {
  static inline std::atomic<bool> armed{false};
  static inline std::atomic<int> victim{-1};
  static inline std::atomic<int> waiting{0};  // loops inside epoll_wait

  static int wait(int epoll_fd, epoll_event* events, int max_events, int timeout_ms) {
    if (armed.load()) {
      int none = -1;
      victim.compare_exchange_strong(none, epoll_fd);
      if (victim.load() == epoll_fd) {
        errno = EBADF;
        return -1;
      }
    }
    ++waiting;
    int n = ::epoll_wait(epoll_fd, events, max_events, timeout_ms);
    --waiting;
    return n;
  }
  // Until every loop is back in its wait, so that only a loop woken from now on can be the victim.
  static bool all_waiting(int loops) {
    for (int i = 0; i < 2'000'000 && waiting.load() < loops; ++i) std::this_thread::yield();
    return waiting.load() == loops;
  }
  static int always(int, epoll_event*, int, int) {
    errno = EBADF;
    return -1;
  }
};

int health(Client& c) {
  send_all(c.fd, get("/health"));
  auto r = c.reader.responses(1);
  return r.empty() ? 0 : r[0].status;
}

// Runs the main context until the runtime has reported a worker's failure; returns what it reported.
std::error_code reported_failure(Runtime& rt) {
  std::error_code failure;
  rt.on_worker_failure([&](std::error_code ec) { failure = ec; });
  auto guard = boost::asio::make_work_guard(rt.main_context());
  rt.main_context().run_one();
  return failure;
}

TEST(RuntimeTest, LoopWhoseWaitFailsClosesItsConnectionsAndGetsNoMore) {
  FailingWait::armed = false;
  FailingWait::victim = -1;
  auto routes = std::make_shared<const RouteTable>();
  constexpr unsigned kWorkers = 3;
  Runtime rt(kWorkers, {&FailingWait::wait, &std::chrono::steady_clock::now});

  std::vector<std::unique_ptr<Client>> before;  // one on each worker, round robin
  for (unsigned i = 0; i < kWorkers; ++i) {
    before.push_back(std::make_unique<Client>());
    rt.adopt({&before.back()->server, 1}, routes);
    ASSERT_EQ(health(*before.back()), 200);
  }
  ASSERT_TRUE(FailingWait::all_waiting(kWorkers));
  FailingWait::armed = true;
  Client trigger;  // wakes the first worker again (round robin), whose next wait fails
  rt.adopt({&trigger.server, 1}, routes);
  EXPECT_EQ(reported_failure(rt), std::error_code(EBADF, std::system_category()));
  EXPECT_TRUE(trigger.reader.at_end());
  EXPECT_TRUE(before[0]->reader.at_end()) << "the failed worker's connection was left open";

  // Every later connection goes to a worker that serves it; before, one in three waited for ever.
  std::vector<std::unique_ptr<Client>> after;
  std::vector<int> batch;
  for (unsigned i = 0; i < 2 * kWorkers; ++i) {
    after.push_back(std::make_unique<Client>());
    batch.push_back(after.back()->server);
  }
  rt.adopt(batch, routes);
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(health(*after[i]), 200) << "connection " << i;
  EXPECT_EQ(health(*before[1]), 200);
  EXPECT_EQ(health(*before[2]), 200);
}

TEST(RuntimeTest, WithNoWorkerLeftAConnectionIsClosedAtOnce) {
  Runtime rt(1, {&FailingWait::always, &std::chrono::steady_clock::now});
  EXPECT_TRUE(reported_failure(rt));
  Client c;
  rt.adopt({&c.server, 1}, std::make_shared<const RouteTable>());
  EXPECT_TRUE(c.reader.at_end());
}

// The whole server with a worker that cannot wait: an ERROR event in the log, the orderly stop (the
// socket file goes, the logger is flushed) and the error for main, which exits with status 1.
TEST(RunUiTest, WorkerFailureIsLoggedAndStopsTheServerInOrder) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this test's directories
  char tmpl[] = "/tmp/vorn-run-ui-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const fs::path socket = dir / "sock/vorn_browser/admin.sock";
  const std::string error = "UI worker wait error: Bad file descriptor (os error 9)";

  EXPECT_EXIT(
      {
        ::setenv("HOME", dir.c_str(), 1);
        ::setenv("VORN_SOCKET_DIR", (dir / "sock").c_str(), 1);
        Runtime rt(1, {&FailingWait::always, &std::chrono::steady_clock::now});
        auto result = run_ui(rt);
        if (result) std::_Exit(0);
        std::fprintf(stderr, "UI server error: %s\n", result.error().message.c_str());
        std::_Exit(1);
      },
      ::testing::ExitedWithCode(1), "UI server error: UI worker wait error: Bad file descriptor \\(os error 9\\)");

  EXPECT_FALSE(fs::exists(socket)) << "the socket file was left behind";
  std::string logs;
  for (const auto& f : fs::recursive_directory_iterator(dir / "vorn/var/logs"))
    if (f.is_regular_file()) logs += (std::stringstream() << std::ifstream(f.path()).rdbuf()).str();
  EXPECT_NE(logs.find("\t254\t-\t" + error + "\n"), std::string::npos) << logs;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vorn::admin
