// The daemon out of descriptors, and its log directory on a full or unusable file system.
#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>

#include "daemon_harness.hpp"
#include "fault_support.hpp"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kHealth = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kAcceptEmfile = "UI accept error: Too many open files (os error 24)";

int health_status_read(Client& c) {
  auto r = c.read_responses(1);
  return r.empty() ? 0 : status_of(r[0]);
}

int health_status(Client& c) {
  c.send(kHealth);
  return health_status_read(c);
}

unsigned processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 1;
}

// For failure messages: how the daemon ended, or that it still runs.
std::string fate(Daemon& d) {
  if (!has_ended(d.pid())) return "the daemon still runs with " + std::to_string(open_fds(d.pid())) + " descriptors";
  auto e = d.wait();
  return "the daemon ended with status " + std::to_string(e.status) + ", stderr: " + e.err;
}

// Fills the daemon's descriptor table with served connections, checks that it neither dies nor spins
// while a further connection waits in the backlog, then frees descriptors and expects full service.
void exhaust_and_recover(rlim_t limit) {
  Daemon d(Env{}, limit);
  auto sock = d.default_socket();
  ASSERT_TRUE(d.wait_ready(sock));
  std::vector<std::unique_ptr<Client>> held;
  while (open_fds(d.pid()) < limit) {
    ASSERT_LT(held.size(), limit) << "the daemon's descriptor count does not grow with its connections";
    auto c = std::make_unique<Client>(sock);
    ASSERT_TRUE(c->connected());
    ASSERT_EQ(health_status(*c), 200) << "connection " << held.size() + 1 << " not served; " << fate(d);
    held.push_back(std::move(c));
  }

  // Connecting still works (the kernel queues it), but the daemon cannot accept it. A descriptor the
  // daemon was still letting go of (the readiness probe's, say) may take one more: then try again.
  std::unique_ptr<Client> queued;
  double cpu = 0, wall = 0;
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 5) << "the daemon keeps accepting with all " << limit << " descriptors in use";
    queued = std::make_unique<Client>(sock);
    ASSERT_TRUE(queued->connected());
    queued->send(kHealth);
    const auto ticks0 = cpu_ticks(d.pid());
    const auto wall0 = std::chrono::steady_clock::now();
    // The measuring window doubles as the check that nothing answers while descriptors are out.
    pollfd p{queued->fd(), POLLIN, 0};
    const int ready = ::poll(&p, 1, 1000);
    const auto ticks1 = cpu_ticks(d.pid());
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    cpu = static_cast<double>(ticks1 - ticks0) / static_cast<double>(ticks_per_second());
    if (ready == 0) break;
    ASSERT_EQ(health_status_read(*queued), 200) << fate(d);
    held.push_back(std::move(queued));
  }
  // A loop retrying accept without a pause would burn a whole core here.
  EXPECT_LT(cpu, 0.3 * wall) << "the accept loop spins while out of descriptors";
  std::printf("[  FIGURE  ] out of descriptors (limit %llu, %zu connections held): %.3f s CPU in %.3f s wall (%.1f%%)\n",
              static_cast<unsigned long long>(limit), held.size(), cpu, wall, 100.0 * cpu / wall);

  held.resize(held.size() / 2);
  auto r = queued->read_responses(1);
  ASSERT_EQ(r.size(), 1u) << "the queued connection was not served once descriptors were free; " << fate(d);
  EXPECT_EQ(status_of(r[0]), 200);
  for (int i = 0; i < 10; ++i) {
    Client c(sock);
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(health_status(c), 200) << i;
  }
  for (auto& c : held) EXPECT_EQ(health_status(*c), 200);

  auto e = d.stop(SIGTERM);
  EXPECT_EQ(e.status, 0) << e.err;
  auto log = read_daemon_log(d.home());
  EXPECT_GE(count_events(log, 254, kAcceptEmfile), 1u) << log;
  EXPECT_EQ(count_events_prefixed(log, 254, "UI accept error: "), count_events(log, 254, kAcceptEmfile)) << log;
}

TEST(DescriptorTest, ExhaustionIsLoggedWithoutSpinningAndServiceReturns) {
  // Room for every worker thread's reactor (epoll, eventfd, timerfd) before the connections take the rest.
  exhaust_and_recover(64 + 4 * processors());
}

// With more processors than descriptors to spare, the workers' reactors must already exist: made on
// first use, they would fail with EMFILE inside the accept and take the process down.
TEST(DescriptorTest, ExhaustionAtSixtyFourDescriptors) { exhaust_and_recover(64); }

// Descriptors the daemon holds for its embedded files (its own executable, or a copy in memory).
std::size_t asset_files_open(pid_t pid) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  const auto exe = fs::read_symlink(proc / "exe", ec);
  std::size_t n = 0;
  for (fs::directory_iterator it(proc / "fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code lec;
    const auto target = fs::read_symlink(it->path(), lec).string();
    if (!lec && (target == exe.string() || target.starts_with("/memfd:vorn-assets"))) ++n;
  }
  return n;
}

// The first file answer comes while every descriptor is taken: it goes out from memory, and once
// descriptors are free again a later answer sets sendfile up after all.
TEST(DescriptorTest, SendfileComesBackOnceDescriptorsFree) {
  const rlim_t limit = 64 + 4 * processors();
  Daemon d(Env{}, limit);
  auto sock = d.default_socket();
  ASSERT_TRUE(d.wait_ready(sock));
  // Connections until one is not answered: then the daemon has no descriptor left.
  std::vector<std::unique_ptr<Client>> held;
  for (;;) {
    ASSERT_LT(held.size(), limit) << "the daemon keeps accepting with all " << limit << " descriptors in use";
    auto c = std::make_unique<Client>(sock);
    ASSERT_TRUE(c->connected());
    c->send(kHealth);
    pollfd p{c->fd(), POLLIN, 0};
    if (::poll(&p, 1, open_fds(d.pid()) < limit ? 5000 : 500) == 0) {
      held.push_back(std::move(c));
      break;
    }
    ASSERT_EQ(health_status_read(*c), 200) << fate(d);
    held.insert(held.begin(), std::move(c));
  }
  const std::string css = "GET /css/bootstrap.min.css HTTP/1.1\r\nHost: x\r\n\r\n";
  Client& asker = *held.front();
  auto ask = [&] {
    asker.send(css);
    auto r = asker.read_responses(1);
    return r.size() == 1 && status_of(r[0]) == 200 && r[0].size() > 200000;
  };
  ASSERT_TRUE(ask()) << fate(d);
  EXPECT_EQ(asset_files_open(d.pid()), 0u) << "the files were set up with every descriptor taken";

  held.erase(held.begin() + 1, held.begin() + static_cast<std::ptrdiff_t>(held.size() / 2));  // keeps the asker
  const bool back = wait_until(
      [&] { return ask() && asset_files_open(d.pid()) >= 1; }, std::chrono::milliseconds(2000 + 2 * 250));
  EXPECT_TRUE(back) << "no file for sendfile after descriptors were freed";
  EXPECT_TRUE(ask());
  EXPECT_EQ(d.stop(SIGTERM).status, 0);
}

struct LogFault {
  const char* name;
  bool on_tmpfs;
  std::function<void(const fs::path& home)> spoil, mend;
  const char* error;  // the I/O error each lost record reports
};

// Records raised while the log directory cannot be made are lost one by one, each with its line on
// stderr; the daemon serves on, and the first record after the fault is mended is written.
TEST(LogDirectoryTest, UnusableLogDirectoryCostsOnlyItsRecords) {
  const std::vector<LogFault> rows = {
      {"full file system", true, [](const fs::path& h) { fill_file_system(h); },
       [](const fs::path& h) { release_filler(h); }, "No space left on device (os error 28)"},
      {"file where the log directory belongs", false,
       [](const fs::path& h) {
         fs::create_directories(h / "vorn/var/logs");
         std::ofstream(h / "vorn/var/logs/vorn_browser_admin") << "not a directory";
       },
       [](const fs::path& h) { fs::remove(h / "vorn/var/logs/vorn_browser_admin"); }, "Not a directory (os error 20)"},
  };
  const int kWhileBroken = 5, kAfter = 5;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<ScratchMount> mount;
    TempDir plain, sockets;
    fs::path home = plain.path();
    if (row.on_tmpfs) {
      // Few inodes as well as few blocks: on a full tmpfs even a directory must not fit.
      mount = std::make_unique<ScratchMount>("size=64k,nr_inodes=32,mode=0755");
      if (!mount->mounted()) {
        std::printf("[ SKIPPED  ] %s: %s\n", row.name, mount->why().c_str());
        continue;
      }
      home = mount->path();
    }
    row.spoil(home);
    Daemon d(Env{{"HOME", home.string()}, {"VORN_SOCKET_DIR", sockets.path().string()},
                 {"SPDLOG_LEVEL", "vorn_browser_admin=debug"}});
    auto sock = sockets.path() / "vorn_browser/admin.sock";
    ASSERT_TRUE(d.wait_ready(sock));
    auto raise_events = [&](int n) {
      for (int i = 0; i < n; ++i) {
        Client c(sock);
        c.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
        c.read_to_close();
      }
    };
    raise_events(kWhileBroken);
    const std::string failed = "vorn-logger: write failed: " + std::string(row.error) + "\n";
    const std::size_t lost = 2 + kWhileBroken;  // with the start and listening events
    EXPECT_TRUE(d.wait_stderr([&](const std::string& err) { return count_occurrences(err, failed) >= lost; }, 10s));
    {
      Client c(sock);
      EXPECT_EQ(health_status(c), 200);
    }

    row.mend(home);
    raise_events(kAfter);
    const std::string h2 = "UI connection error: HTTP/2 is not supported";
    EXPECT_TRUE(wait_until([&] { return count_events(read_daemon_log(home), 0, h2) == kAfter; }))
        << read_daemon_log(home);

    auto e = d.stop(SIGTERM);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(count_occurrences(e.err, "vorn-logger: "), lost) << e.err;
    EXPECT_EQ(count_occurrences(e.err, failed), lost) << e.err;
    auto log = read_daemon_log(home);
    EXPECT_EQ(count_events(log, 0, h2), static_cast<std::size_t>(kAfter)) << log;
    EXPECT_EQ(count_events(log, 10, "Received SIGTERM, shutting down UI..."), 1u) << log;
    std::printf("[  FIGURE  ] %s: %zu records lost, each reported as \"%s\"; %d written after the fault was mended\n",
                row.name, lost, failed.substr(0, failed.size() - 1).c_str(), kAfter + 1);
  }
}

// Lines already accepted wait in the writer's buffer while the disk is full and reach the file once
// space returns: nothing is lost.
TEST(LogDirectoryTest, BufferedLinesWaitOutAFullFileSystem) {
  ScratchMount mount("size=64k,nr_inodes=64,mode=0755");
  if (!mount.mounted()) GTEST_SKIP() << mount.why();
  TempDir sockets;
  const fs::path home = mount.path();
  Daemon d(Env{{"HOME", home.string()}, {"VORN_SOCKET_DIR", sockets.path().string()},
               {"SPDLOG_LEVEL", "vorn_browser_admin=debug"}});
  auto sock = sockets.path() / "vorn_browser/admin.sock";
  ASSERT_TRUE(d.wait_ready(sock));
  ASSERT_TRUE(wait_until([&] { return count_events_prefixed(read_daemon_log(home), 10, "UI server listening") == 1; }));
  // The page-boundary check below needs the one file being written (a fresh HOME holds just it).
  const auto file = day_logs(daemon_log_dir(home)).back();
  ASSERT_GT(fill_file_system(home), 0u);

  // More than the file's last page can take; the kernel takes what fits in it and refuses the rest.
  const int kEvents = 100;
  const std::string h2 = "UI connection error: HTTP/2 is not supported";
  for (int i = 0; i < kEvents; ++i) {
    Client c(sock);
    c.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
    c.read_to_close();
  }
  ASSERT_TRUE(wait_until([&] { return fs::file_size(file) % 4096 == 0; })) << fs::file_size(file);
  EXPECT_LT(count_events(read_file(file), 0, h2), static_cast<std::size_t>(kEvents));
  {
    Client c(sock);
    EXPECT_EQ(health_status(c), 200);
  }

  release_filler(home);
  EXPECT_TRUE(wait_until([&] { return count_events(read_daemon_log(home), 0, h2) == kEvents; }))
      << count_events(read_daemon_log(home), 0, h2) << " of " << kEvents << " lines in the file";
  auto e = d.stop(SIGTERM);
  EXPECT_EQ(e.status, 0);
  auto log = read_daemon_log(home);
  EXPECT_EQ(count_events(log, 0, h2), static_cast<std::size_t>(kEvents)) << log;
  EXPECT_EQ(count_events_prefixed(log, 10, "Starting Vorn Browser Admin UI"), 1u);
  EXPECT_EQ(count_events(log, 10, "Received SIGTERM, shutting down UI..."), 1u);
}

// A burst of connections at once, each with a head of 10,000 small fields and four requests behind
// it: once they have all closed, the daemon's memory is back near where it was, for good (ordinary
// traffic afterwards does not bring it back either). The sessions its pool keeps for the next burst
// are the only thing allowed to stay.
TEST(MemoryTest, BurstOfHugeHeadsIsGivenBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator holds freed memory in quarantine: RSS shows its keeping, not the daemon's";
#endif
  const std::size_t kConnections = 960;
  if (raise_nofile(kConnections + 256) < kConnections + 256) GTEST_SKIP() << "not enough descriptors";
  Daemon d(Env{});
  auto sock = d.default_socket();
  ASSERT_TRUE(d.wait_ready(sock));
  {
    Client warm(sock);
    ASSERT_EQ(health_status(warm), 200);
  }
  const std::uint64_t base = rss_kib(d.pid());

  std::string head = "GET /css/dashboard.css HTTP/1.1\r\n";
  for (int i = 0; i < 10000; ++i) head += "a: b\r\n";
  std::string rest = "\r\n";
  for (int i = 0; i < 4; ++i) rest += "GET /css/dashboard.css HTTP/1.1\r\n\r\n";
  std::vector<std::unique_ptr<Client>> clients;
  // Every head is held unfinished first, so that all the connections are served at once.
  for (std::size_t i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<Client>(sock));
    ASSERT_TRUE(clients.back()->connected()) << i;
    clients.back()->send(head);
  }
  for (auto& c : clients) c->send(rest);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    auto r = clients[i]->read_responses(5);
    ASSERT_EQ(r.size(), 5u) << "connection " << i;
    for (const auto& one : r) ASSERT_EQ(status_of(one), 200);
  }
  const std::uint64_t peak = rss_kib(d.pid());
  clients.clear();

  // Each worker's pool keeps up to 64 idle sessions (a read buffer and some spare room each).
  const std::uint64_t allowed = base + 8 * 1024 + 64 * processors() * 24;
  const bool back = wait_until([&] { return rss_kib(d.pid()) <= allowed; });
  for (int i = 0; i < 200; ++i) {
    Client c(sock);
    ASSERT_EQ(health_status(c), 200);
  }
  const std::uint64_t after = rss_kib(d.pid());
  std::printf("[  FIGURE  ] RSS %llu KiB before the burst, %llu KiB at its height, %llu KiB after it (allowed %llu)\n",
              static_cast<unsigned long long>(base), static_cast<unsigned long long>(peak),
              static_cast<unsigned long long>(after), static_cast<unsigned long long>(allowed));
  EXPECT_TRUE(back) << "RSS stays at " << rss_kib(d.pid()) << " KiB";
  EXPECT_LE(after, allowed);
  EXPECT_EQ(d.stop(SIGTERM).status, 0);
}

}  // namespace
}  // namespace vorn::test
