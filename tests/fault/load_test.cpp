// Many connections at once, a long run of keep-alive requests, and SIGTERM in the middle of it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "daemon_harness.hpp"
#include "fault_support.hpp"
#include "load_client.hpp"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kHealth = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kHealthBody = health_body();
const Env kDebug{{"SPDLOG_LEVEL", "vorn_browser_admin=debug"}};

constexpr unsigned kClientThreads = 4;

// Connections split over kClientThreads epoll clients.
struct Fleet {
  std::vector<std::unique_ptr<LoadClient>> clients;
  std::vector<std::thread> threads;

  Fleet(const fs::path& socket, std::size_t connections) {
    for (unsigned t = 0; t < kClientThreads; ++t)
      clients.push_back(std::make_unique<LoadClient>(socket, connections / kClientThreads));
  }
  std::size_t connected() const {
    std::size_t n = 0;
    for (auto& c : clients) n += c->connected();
    return n;
  }
  std::string connect_errors() const {
    std::string s;
    for (auto& c : clients) s += c->connect_error();
    return s;
  }
  void start(std::uint64_t per_connection, unsigned depth, LoadCounters& counters,
             const std::atomic<bool>* stop = nullptr) {
    for (auto& c : clients)
      threads.emplace_back([=, &counters, c = c.get()] {
        c->run(kHealth, 200, kHealthBody, per_connection, depth, counters, stop);
      });
  }
  void join() {
    for (auto& t : threads) t.join();
    threads.clear();
  }
  ~Fleet() {
    for (auto& t : threads)
      if (t.joinable()) t.join();
  }
};

// Both this process and the daemon (which inherits the limit) need a descriptor per connection.
bool enough_descriptors(std::size_t connections, std::string& why) {
  const std::uint64_t want = connections + 1024;
  const std::uint64_t have = raise_nofile(want);
  if (have >= want) return true;
  why = "RLIMIT_NOFILE can only reach " + std::to_string(have) + " here; " + std::to_string(want) +
        " descriptors are needed for " + std::to_string(connections) + " connections";
  return false;
}

TEST(LoadTest, TenThousandConnectionsHeldWhileServingAMillionRequests) {
  const std::size_t kConnections = 10000;
  const std::uint64_t per_connection = std::max<std::uint64_t>(1, scaled(1'000'000) / kConnections);
  std::string why;
  if (!enough_descriptors(kConnections, why)) GTEST_SKIP() << why;

  Daemon d(kDebug);
  auto sock = d.default_socket();
  ASSERT_TRUE(d.wait_ready(sock));
  auto t0 = std::chrono::steady_clock::now();
  Fleet fleet(sock, kConnections);
  ASSERT_EQ(fleet.connected(), kConnections) << fleet.connect_errors();
  // Every connection is accepted and open in the daemon at once, before any request.
  ASSERT_TRUE(wait_until([&] { return open_fds(d.pid()) >= kConnections; }))
      << open_fds(d.pid()) << " descriptors open in the daemon";
  auto t1 = std::chrono::steady_clock::now();

  LoadCounters counters;
  fleet.start(per_connection, 1, counters);
  fleet.join();
  auto t2 = std::chrono::steady_clock::now();

  EXPECT_EQ(counters.failed.load(), 0u) << counters.first_failure;
  EXPECT_EQ(counters.answered.load(), per_connection * kConnections);
  for (auto& c : fleet.clients) EXPECT_EQ(c->min_answered(), per_connection);
  // Still held after the run: keep-alive connections stay open while idle.
  EXPECT_GE(open_fds(d.pid()), kConnections);

  auto e = d.stop(SIGTERM);
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.err, "");
  auto log = read_daemon_log(d.home());
  EXPECT_EQ(count_events_prefixed(log, 0, "UI connection error: "), 0u) << log;

  auto secs = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
  std::printf("[  FIGURE  ] %zu connections held; %llu keep-alive requests answered in %.2f s "
              "(connecting took %.2f s); %llu failures\n",
              kConnections, static_cast<unsigned long long>(counters.answered.load()), secs(t1, t2), secs(t0, t1),
              static_cast<unsigned long long>(counters.failed.load()));
}

// Each of these ends its connection with an error, whose DEBUG event the daemon raises before it
// closes the socket: once the client sees the close, the event is in the logger's hands.
struct BadConnection {
  const char* bytes;
  bool half_close;  // the client hangs up its side mid-request
  const char* event;
};
const std::vector<BadConnection> kBadConnections = {
    {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", false, "UI connection error: HTTP/2 is not supported"},
    {"GET /health HTTP/9.9\r\n\r\n", false, "UI connection error: bad version"},
    {"GET /health HTTP/1.1\r\nX: a\x01" "b\r\n\r\n", false, "UI connection error: bad value"},
    {"GET /health HTTP/1.1\r\nHost: x\r\n", true, "UI connection error: connection closed before message completed"},
};

TEST(LoadTest, SigtermUnderFullLoadExitsCleanlyAndKeepsEveryEvent) {
  const std::size_t kConnections = 2000;
  // Few enough that the logger's rate limit (a burst of 200 per source) refuses none of them.
  const int kRounds = 30;
  std::string why;
  if (!enough_descriptors(kConnections, why)) GTEST_SKIP() << why;

  Daemon d(kDebug);
  auto sock = d.default_socket();
  ASSERT_TRUE(d.wait_ready(sock));
  Fleet fleet(sock, kConnections);
  ASSERT_EQ(fleet.connected(), kConnections) << fleet.connect_errors();
  LoadCounters counters;
  std::atomic<bool> stop{false};
  fleet.start(UINT64_MAX, 2, counters, &stop);
  ASSERT_TRUE(wait_until([&] { return counters.answered.load() >= scaled(100'000); }, 60s))
      << counters.answered.load() << " answered; " << counters.first_failure;

  for (int round = 0; round < kRounds; ++round) {
    for (const auto& b : kBadConnections) {
      Client c(sock);
      ASSERT_TRUE(c.connected());
      c.send(b.bytes);
      if (b.half_close) ::shutdown(c.fd(), SHUT_WR);
      c.read_to_close();
    }
  }
  const std::uint64_t failed_before = counters.failed.load();
  const std::uint64_t answered_before = counters.answered.load();
  ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
  auto e = d.wait();
  stop = true;
  fleet.join();

  EXPECT_EQ(failed_before, 0u) << counters.first_failure;
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.err, "");
  EXPECT_FALSE(fs::exists(fs::symlink_status(sock)));
  auto log = read_daemon_log(d.home());
  const std::string s = sock.string();
  EXPECT_EQ(count_events(log, 10, "Starting Vorn Browser Admin UI on unix:" + s), 1u) << log;
  EXPECT_EQ(count_events(log, 10, "UI server listening on unix:" + s), 1u) << log;
  EXPECT_EQ(count_events(log, 10, "Received SIGTERM, shutting down UI..."), 1u) << log;
  for (const auto& b : kBadConnections) {
    SCOPED_TRACE(b.event);
    EXPECT_EQ(count_events(log, 0, b.event), static_cast<std::size_t>(kRounds));
  }
  // The load's own connections were cut by the stop, not failed before it: no other event.
  EXPECT_EQ(count_events_prefixed(log, 0, "UI connection error: "), kRounds * kBadConnections.size());
  std::printf("[  FIGURE  ] SIGTERM after %llu answers on %zu busy connections; %zu error events raised "
              "before it, all in the log; exit status %d\n",
              static_cast<unsigned long long>(answered_before), kConnections, kRounds * kBadConnections.size(),
              e.status);
}

}  // namespace
}  // namespace vorn::test
