// Throughput and call latency of the logger next to spdlog's async logger, plus the one-thread write(2) floor.
// Files go to /dev/shm (tmpfs) so that the disk does not decide the result. Usage: bench_logger [scale]
// (scale multiplies the record counts; default 1, about a minute in all).
#include <fcntl.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logger/sink.hpp"

namespace fs = std::filesystem;
namespace lg = vornlib_core::logger;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t kCapacity = 100000;  // the logger's default queue size, given to spdlog too
// Non-zero, because format_line_into stamps the current second when ts is 0. The fixed value keeps
// every line identical across the three writers.
constexpr std::uint32_t kTs = 1700000000;
// Holds no tab or line break, so the logger's cleaning copies it unchanged and kLine matches byte
// for byte. At 46 bytes it makes a line of 10 + 8 + 46 + 1 = 65 bytes.
const std::string kMessage = "request served: GET /api/sessions 200 in 412us";
// What both loggers end up writing for every record.
const std::string kLine = std::to_string(kTs) + "\t0\t10\t-\t" + kMessage;

// Set once in main before the first run; every run directory lies below it.
fs::path g_root;

struct RunResult {
  double seconds = 0;
  double producer_seconds = 0;  // until the last producer returned from its last call
  std::uint64_t sent = 0;
  // drive() leaves this at 0; the run functions fill it in once the files are complete.
  std::uint64_t on_disk = 0;
  std::vector<std::uint32_t> latencies_ns;  // only when timed
};

// Searches recursively because the logger picks its own files below log_dir from the source name.
// Only newlines count, so a line cut off before its newline is not counted as written.
std::uint64_t count_lines(const fs::path& dir) {
  std::uint64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    char buf[1 << 16];
    // The last, short read sets the fail state but still delivers bytes, so gcount() has to be
    // tested too or the tail of each file would go uncounted.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
      n += static_cast<std::uint64_t>(std::count(buf, buf + in.gcount(), '\n'));
    }
  }
  return n;
}

fs::path fresh_dir(const std::string& name) {
  const fs::path dir = g_root / name;
  // Runs reuse the same few names, so leftovers from the previous run would inflate count_lines().
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Runs `producers` threads that each call `one(thread, i)` `per_thread` times, released together;
// `finish` runs after they are joined and must return once every line is on disk.
RunResult drive(int producers, std::uint64_t per_thread, bool timed, const std::function<void(int, std::uint64_t)>& one,
                const std::function<void()>& finish) {
  RunResult r;
  r.sent = per_thread * static_cast<std::uint64_t>(producers);
  // One vector per producer, sized before any thread starts: the references taken in the threads
  // stay valid and no lock is needed.
  std::vector<std::vector<std::uint32_t>> lat(static_cast<std::size_t>(producers));
  std::atomic<int> ready = 0;
  std::atomic<bool> go = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < producers; ++t) {
    // t is captured by value because the loop changes it; the rest is by reference and outlives
    // the threads, which are joined below.
    threads.emplace_back([&, t] {
      auto& mine = lat[static_cast<std::size_t>(t)];
      // Allocated before reporting ready, so the cost stays out of both the run time and the
      // single samples.
      if (timed) mine.resize(per_thread);
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      for (std::uint64_t i = 0; i < per_thread; ++i) {
        if (timed) {
          const auto t0 = Clock::now();
          one(t, i);
          // 32 bits of nanoseconds hold a call of up to about 4.29 s. One producer's 2,000,000
          // samples then take 8 MB.
          mine[i] = static_cast<std::uint32_t>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
        } else {
          one(t, i);
        }
      }
    });
  }
  while (ready.load() < producers) std::this_thread::yield();
  // Taken when every producer is already spinning on `go` and before it is set, so thread creation
  // is excluded and no call can come before the start.
  const auto start = Clock::now();
  go.store(true, std::memory_order_release);
  for (auto& th : threads) th.join();
  r.producer_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Inside the measured span on purpose: without it `seconds` would cover only queueing, and a
  // large queue would pass for fast writing.
  finish();
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& v : lat) r.latencies_ns.insert(r.latencies_ns.end(), v.begin(), v.end());
  return r;
}

lg::LoggerConfig ours_config(const fs::path& dir) {
  lg::LoggerConfig c;
  c.log_dir = dir;
  // All records of these runs share the source "bench", so the default limit of 100 per second
  // would refuse nearly all of them.
  c.rate_limit_per_sec = std::nullopt;
  c.channel_capacity = kCapacity;
  return c;
}

RunResult run_ours(int producers, std::uint64_t per_thread, bool timed,
                   lg::OverflowPolicy policy = lg::OverflowPolicy::Block, std::uint64_t capacity = kCapacity,
                   lg::LoggerStats* stats_out = nullptr) {
  const fs::path dir = fresh_dir("ours");
  auto config = ours_config(dir);
  config.channel_capacity = capacity;
  auto logger = lg::Logger::with_overflow(config, policy).value();
  auto r = drive(
      producers, per_thread, timed,
      [&](int, std::uint64_t) {
        // A virtual call that queues a line: nothing for the optimiser to drop. A refusal shows as a
        // line missing on disk.
        (void)logger->log(lg::LogEntry{"bench", lg::kInfo, kMessage, {}, kTs, 0});
      },
      [&] { logger->shutdown(); });
  // Read after drive() has joined the producers and shut the logger down, so the drop counters can
  // be compared with the lines on disk.
  if (stats_out) *stats_out = logger->stats();
  r.on_disk = count_lines(dir);
  return r;
}

RunResult run_spdlog(int producers, std::uint64_t per_thread, bool timed) {
  const fs::path dir = fresh_dir("spdlog");
  auto pool = std::make_shared<spdlog::details::thread_pool>(kCapacity, 1);
  // The _st sink has no mutex. That holds only while the pool has a single worker, since that
  // worker does all the writing.
  auto sink = std::make_shared<spdlog::sinks::basic_file_sink_st>((dir / "bench.log").string(), true);
  auto logger = std::make_shared<spdlog::async_logger>("bench", sink, pool, spdlog::async_overflow_policy::block);
  // Prints the bare message. kLine already carries the columns, so spdlog writes the same bytes
  // and spends no time on formatting a timestamp or level.
  logger->set_pattern("%v");
  auto r = drive(
      producers, per_thread, timed, [&](int, std::uint64_t) { logger->info(std::string_view(kLine)); },
      [&] {
        // The pool's destructor drains its queue and joins the worker; the sink's closes the file.
        logger.reset();
        // The logger refers to the pool only weakly, so this drops the last owner and waits for
        // the drain. Without it the run would end with lines still queued.
        pool.reset();
        sink.reset();
      });
  r.on_disk = count_lines(dir);
  return r;
}

// The same lines formatted into a 256 KiB buffer and written with write(2), one thread, no queue.
RunResult run_floor(std::uint64_t records) {
  const fs::path dir = fresh_dir("floor");
  const int fd = ::open((dir / "floor.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  std::vector<char> buf(262144);
  std::size_t len = 0;
  auto flush = [&] {
    // write(2) may take fewer bytes than asked, so the loop continues from where it stopped.
    for (std::size_t off = 0; off < len;) {
      const ssize_t n = ::write(fd, buf.data() + off, len - off);
      // A zero result would leave `off` unchanged and loop forever, and an error would lose lines,
      // so both end the process.
      if (n <= 0) std::abort();
      off += static_cast<std::size_t>(n);
    }
    len = 0;
  };
  RunResult r;
  r.sent = records;
  const auto start = Clock::now();
  for (std::uint64_t i = 0; i < records; ++i) {
    // Keeps room for one whole line, since the code below does no bounds checks of its own. With
    // 65-byte lines, 4031 of them leave 129 bytes free and one more fits; after 4032 only 64 are
    // free and the buffer is flushed. A longer kMessage must still fit in this margin.
    if (buf.size() - len < 128) flush();
    char* p = buf.data() + len;
    p = std::to_chars(p, p + 16, kTs).ptr;
    std::memcpy(p, "\t0\t10\t-\t", 8);
    p += 8;
    std::memcpy(p, kMessage.data(), kMessage.size());
    p += kMessage.size();
    *p++ = '\n';
    len = static_cast<std::size_t>(p - buf.data());
  }
  // Writes the partly filled last buffer while the clock still runs.
  flush();
  ::close(fd);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.on_disk = count_lines(dir);
  return r;
}

// Based on records sent, not written, so under DropNewest it is the rate of calls, dropped ones
// included.
double rate(const RunResult& r) { return static_cast<double>(r.sent) / r.seconds; }

struct Percentiles {
  double p50, p99, p999;
};

// Takes a copy because it sorts. `v` must not be empty. The value is picked by rank without
// interpolation: with 2,000,000 samples, p99 is the element at index 1,980,000.
Percentiles percentiles(std::vector<std::uint32_t> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    return static_cast<double>(v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))]);
  };
  return {at(0.50), at(0.99), at(0.999)};
}

// Only prints; the exit status stays 0, so a failed check has to be looked for in the output.
void check(bool ok, const char* what) {
  if (!ok) std::printf("  !! %s\n", what);
}

}  // namespace

int main(int argc, char** argv) {
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  // Scales a record count and cuts it to a whole number: a scale of 0.5 turns 4,000,000 into
  // 2,000,000.
  auto n = [&](double base) { return static_cast<std::uint64_t>(base * scale); };
  // The process id keeps benchmarks running at the same time out of each other's files.
  g_root = fs::path("/dev/shm") / ("vorn_bench_logger_" + std::to_string(::getpid()));
  fs::create_directories(g_root);
  std::printf("line: %zu bytes; queue capacity %llu; files in %s\n\n", kLine.size() + 1,
              static_cast<unsigned long long>(kCapacity), g_root.c_str());

  // At scale 1 this leaves 650 MB in tmpfs, which is memory, until g_root is removed at the end.
  const RunResult floor = run_floor(n(10'000'000));
  std::printf("floor (1 thread, format + write(2)): %.2f M lines/s\n\n", rate(floor) / 1e6);

  std::printf("Throughput until every line is on disk (Block policy, rate limiting off)\n");
  std::printf("%-9s %12s %12s %8s %10s\n", "producers", "ours M/s", "spdlog M/s", "ratio", "ours/floor");
  struct Cfg {
    int producers;
    std::uint64_t ours_total, spdlog_total;
  };
  // The totals may differ between the loggers because only rates are compared. Each one is divided
  // by the producer count with integer division; `sent` is computed from the quotient, so the loss
  // checks hold even when there is a remainder.
  const std::vector<Cfg> cfgs = {
      {1, n(4'000'000), n(2'000'000)}, {4, n(8'000'000), n(400'000)}, {8, n(8'000'000), n(400'000)}};
  for (const auto& c : cfgs) {
    const auto ours = run_ours(c.producers, c.ours_total / c.producers, false);
    const auto spd = run_spdlog(c.producers, c.spdlog_total / c.producers, false);
    std::printf("%-9d %12.2f %12.2f %7.1fx %9.2fx\n", c.producers, rate(ours) / 1e6, rate(spd) / 1e6,
                rate(ours) / rate(spd), rate(ours) / rate(floor));
    check(ours.on_disk == ours.sent, "ours lost lines under Block");
    check(spd.on_disk == spd.sent, "spdlog lost lines under block");
  }

  std::printf("\nCall latency in ns (each call timed; Block policy)\n");
  std::printf("%-9s %24s %24s %10s\n", "producers", "ours p50/p99/p99.9", "spdlog p50/p99/p99.9", "p99 ratio");
  for (const auto& c : cfgs) {
    // Half the throughput totals, e.g. 1,000,000 calls from each of 4 producers. Every sample also
    // contains the cost of reading the clock.
    const auto ours = percentiles(run_ours(c.producers, c.ours_total / 2 / c.producers, true).latencies_ns);
    const auto spd = percentiles(run_spdlog(c.producers, c.spdlog_total / 2 / c.producers, true).latencies_ns);
    char a[64], b[64];
    std::snprintf(a, sizeof a, "%.0f/%.0f/%.0f", ours.p50, ours.p99, ours.p999);
    std::snprintf(b, sizeof b, "%.0f/%.0f/%.0f", spd.p50, spd.p99, spd.p999);
    // Ours over spdlog, so unlike in the throughput table a value below 1 means ours is faster.
    std::printf("%-9d %24s %24s %9.2fx\n", c.producers, a, b, ours.p99 / spd.p99);
  }

  std::printf("\nDropNewest accounting: lines on disk + counted drops == records sent\n");
  std::printf("%-9s %9s %10s %10s %10s %8s %8s\n", "producers", "capacity", "sent", "on disk", "dropped", "exact",
              "M/s");
  // The small capacities provoke drops: 256 fills quickly, and 0 is the hand-over queue without
  // storage.
  for (const auto& [producers, capacity] :
       std::vector<std::pair<int, std::uint64_t>>{{8, kCapacity}, {8, 256}, {4, 0}}) {
    lg::LoggerStats stats{};
    const auto r =
        run_ours(producers, n(4'000'000) / producers, false, lg::OverflowPolicy::DropNewest, capacity, &stats);
    // Rate limiting is off in these runs, so refusals by the limiter need no place in the sum.
    const std::uint64_t dropped = stats.dropped_debug + stats.dropped_info + stats.dropped_other;
    std::printf("%-9d %9llu %10llu %10llu %10llu %8s %8.2f\n", producers, static_cast<unsigned long long>(capacity),
                static_cast<unsigned long long>(r.sent), static_cast<unsigned long long>(r.on_disk),
                static_cast<unsigned long long>(dropped), r.on_disk + dropped == r.sent ? "yes" : "NO", rate(r) / 1e6);
  }

  std::printf(
      "\nRate limiting on (defaults: 100/s, burst 200), 1000 sources round robin, DropNewest\n"
      "(calls M/s: until the accepted lines are on disk; producers M/s: until the last call returned)\n");
  std::printf("%-9s %10s %10s %10s %10s %12s %14s\n", "producers", "calls", "accepted", "limited", "on disk",
              "calls M/s", "producers M/s");
  std::vector<std::string> sources;
  // Two-part names, e.g. i = 250 gives "svc2.worker250". The 1000 sources stay below the default
  // max_tracked_sources of 4096.
  for (int i = 0; i < 1000; ++i) sources.push_back("svc" + std::to_string(i / 100) + ".worker" + std::to_string(i));
  for (const int producers : {1, 4, 8}) {
    const fs::path dir = fresh_dir("rated");
    // Keeps the defaults, unlike ours_config(), because the rate limiter is what is measured here.
    lg::LoggerConfig config;
    config.log_dir = dir;
    auto logger = lg::Logger::create(config).value();
    // Relaxed increments are enough: only the total matters, and it is read after the producers
    // are joined.
    std::atomic<std::uint64_t> accepted = 0;
    const auto r = drive(
        producers, n(2'000'000) / producers, false,
        [&](int t, std::uint64_t i) {
          // The offset of 137 starts each thread at a different source. For t = 7 and i = 50 the
          // index is (50 + 959) % 1000 = 9.
          const auto& src = sources[(i + static_cast<std::uint64_t>(t) * 137) % sources.size()];
          if (logger->log(lg::LogEntry{src, lg::kInfo, kMessage, {}, kTs, 0}))
            accepted.fetch_add(1, std::memory_order_relaxed);
        },
        [&] { logger->shutdown(); });
    const auto stats = logger->stats();
    const std::uint64_t on_disk = count_lines(dir);
    std::printf("%-9d %10llu %10llu %10llu %10llu %12.2f %14.2f\n", producers, static_cast<unsigned long long>(r.sent),
                static_cast<unsigned long long>(accepted.load()), static_cast<unsigned long long>(stats.rate_limited),
                static_cast<unsigned long long>(on_disk), rate(r) / 1e6,
                static_cast<double>(r.sent) / r.producer_seconds / 1e6);
    // An accepted record can still be dropped at the queue. All records are kInfo, so dropped_info
    // alone accounts for those.
    check(on_disk + stats.dropped_info == accepted.load(), "accepted records missing on disk");
  }

  fs::remove_all(g_root);
  return 0;
}
