/*
 * Runs a real Logger with its writer thread against a temporary directory and judges it by its
 * files, its stderr output and its counters. The fixture supplies a config without rate limiting
 * and a fake clock set to kMarch7, so file names and filled-in times are known in advance. Log
 * files are read after a shutdown, the release of the last handle or the fault write-out, because
 * accepted records may still be queued or buffered before that. Where records may be lost, the
 * tests balance the books: lines written plus drops counted must equal what was sent or accepted.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "logger/sink.hpp"
#include "test_support.hpp"

namespace vornlib_core::logger {
namespace {

using testing::FakeClock;
using testing::kMarch7;
using testing::read_file;
using testing::TempDir;
namespace fs = std::filesystem;

// Text after the last newline is left out, so a line cut short is not counted: "a\nb" gives just
// "a", and empty text gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

// Looks for the writer by its thread name among this process's tasks. The kernel ends comm with a
// newline, hence the one in the comparison.
bool writer_thread_running() {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    if (read_file(task.path() / "comm") == "vorn-logger\n") return true;
  }
  return false;
}

// A joined thread's /proc entry can outlive the join by a moment (the kernel reaps it after the
// join's wake-up): wait for it to go, within a bound that only a thread still running exceeds.
bool writer_thread_gone() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (writer_thread_running()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

class LoggerTest : public ::testing::Test {
 protected:
  // Rate limiting is off so that the tests' tight loops lose records to a full queue or a refusal,
  // not to the limiter.
  LoggerConfig config() const {
    LoggerConfig c;
    c.log_dir = dir_.path();
    c.rate_limit_per_sec = std::nullopt;
    return c;
  }
  std::shared_ptr<Logger> make(LoggerConfig c, OverflowPolicy policy = OverflowPolicy::DropNewest) {
    return Logger::with_overflow(std::move(c), policy, clock_).value();
  }
  // The day in the name comes from the fake clock, so a test that moved the clock or passed
  // another one would need another name here.
  fs::path log_file(const std::string& rel) const { return dir_.path() / rel / "03-07.log"; }

  TempDir dir_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(kMarch7);
};

TEST_F(LoggerTest, WritesLinesBelowSourceDirectoriesOnShutdown) {
  auto logger = make(config());
  EXPECT_TRUE(writer_thread_running());
  // The time field 0 asks for the clock's time, which is why kMarch7 is expected below. The tabs
  // separate fields in the file, so the one in the message has to come out as a space; the tag
  // loses its space.
  ASSERT_TRUE(logger->log({"a.b.c", kWarn, "deep\tline", {"t 1"}, 0, 5}).has_value());
  ASSERT_TRUE(logger->log({"admin", kInfo, "started", {}, 1700000000, 0}).has_value());
  logger->shutdown();
  EXPECT_TRUE(writer_thread_gone());
  EXPECT_EQ(read_file(log_file("a/b/c")), std::to_string(kMarch7) + "\t5\t30\tt1\tdeep line\n");
  // The record's own time, 1700000000, is kept in the line but does not choose the file: that is
  // still the clock's 03-07. An empty tag list is written as "-".
  EXPECT_EQ(read_file(log_file("admin")), "1700000000\t0\t10\t-\tstarted\n");
}

TEST_F(LoggerTest, RefusalsAndTheirCounters) {
  auto logger = make(config());
  struct Row {
    const char* name;
    LogEntry entry;
    std::optional<std::string> error;  // nullopt: accepted
  };
  const std::vector<Row> rows = {
      {"Exactly2048", {"s", kInfo, std::string(2048, 'x'), {}, 1, 0}, std::nullopt},
      // The cap applies to the message as submitted, before line breaks grow to "[BR]".
      {"LineBreaks2048", {"s", kInfo, std::string(2048, '\n'), {}, 1, 0}, std::nullopt},
      {"Over2048", {"s", kInfo, std::string(2049, 'x'), {}, 1, 0}, "log message too large: 2049 bytes (max 2048)"},
      {"InvalidSrc", {"a..b", kInfo, "m", {}, 1, 0}, "invalid log src 'a..b'"},
      {"TooDeep", {"a.b.c.d", kInfo, "m", {}, 1, 0}, "log src 'a.b.c.d' has 4 parts, max is 3"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result = logger->log(row.entry);
    if (row.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), *row.error);
    } else {
      EXPECT_TRUE(result.has_value());
    }
  }
  // The 2049-byte message counts as oversized and not in dropped_other, which holds the two bad
  // sources.
  const auto stats = logger->stats();
  EXPECT_EQ(stats.oversized, 1u);
  EXPECT_EQ(stats.dropped_other, 2u);
  logger->shutdown();
  // Two accepted records make two lines, although one message is 2048 newlines: each becomes the
  // four characters "[BR]", so it stays a single line of the file.
  EXPECT_EQ(split_lines(read_file(log_file("s"))).size(), 2u);
}

TEST_F(LoggerTest, ShutdownIsIdempotentAndLaterRecordsAreRefused) {
  auto logger = make(config());
  ASSERT_TRUE(logger->log({"s", kInfo, "before", {}, 1, 0}).has_value());
  logger->shutdown();
  logger->shutdown();
  const auto after = logger->log({"s", kInfo, "after", {}, 1, 0});
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().kind(), LoggerError::Kind::AlreadyShutdown);
  // The refused record is counted, while the second shutdown() adds nothing.
  EXPECT_EQ(logger->stats().dropped_other, 1u);
  EXPECT_EQ(read_file(log_file("s")), "1\t0\t10\t-\tbefore\n");
}

TEST_F(LoggerTest, DroppingLastHandleDrainsAndJoins) {
  // With 1000 records and room for 16, the producer depends on the writer making progress, and
  // some records may still be queued when the handle goes.
  auto c = config();
  c.channel_capacity = 16;
  auto logger = make(c, OverflowPolicy::Block);
  for (std::uint32_t i = 0; i < 1000; ++i) ASSERT_TRUE(logger->log({"s", kInfo, "m", {}, 1, i}).has_value());
  // This is the sole handle, so the destructor runs here, without a shutdown() before it. It must
  // both drain and join, or the line count or the thread check below fails.
  logger.reset();
  EXPECT_TRUE(writer_thread_gone());
  EXPECT_EQ(split_lines(read_file(log_file("s"))).size(), 1000u);
}

TEST_F(LoggerTest, UnwritableDirectoryReportsEachRecordAndKeepsRunning) {
  // A regular file in the middle of the path makes creating the log directory fail with ENOTDIR,
  // error 20, whatever the user's permissions.
  std::ofstream(dir_.path() / "not_a_dir") << "x";
  auto c = config();
  c.log_dir = dir_.path() / "not_a_dir" / "logs";
  // A hand-over queue under Block: each record reaches the writer before the next call returns, so none of
  // them is left for the shutdown drain.
  c.channel_capacity = 0;
  auto logger = make(c, OverflowPolicy::Block);
  ::testing::internal::CaptureStderr();
  // log() still succeeds: the write fails later on the writer thread, and stderr is where that
  // shows.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(logger->log({"s", kInfo, "m", {}, 1, 0}).has_value());
  logger->shutdown();
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string line = "vorn-logger: write failed: Not a directory (os error 20)\n";
  EXPECT_EQ(err, line + line + line);
}

TEST_F(LoggerTest, BlockLosesNothingAndKeepsEachProducersOrder) {
  auto c = config();
  c.channel_capacity = 8;
  auto logger = make(c, OverflowPolicy::Block);
  constexpr std::uint32_t kThreads = 4, kPerThread = 2000;
  std::vector<std::thread> producers;
  for (std::uint32_t t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < kPerThread; ++i) {
        // The thread number travels in the time field and the sequence number in the next one. It
        // starts from 1 because a time of 0 would be replaced by the clock's.
        ASSERT_TRUE(logger->log({"s", kInfo, "m", {}, t + 1, i}).has_value());
      }
    });
  }
  for (auto& p : producers) p.join();
  logger->shutdown();

  // Indexed by the thread number 1 to 4, so slot 0 stays unused. The line "3\t17\t10\t-\tm" parses
  // as t = 3 and i = 17, stoul stopping at the tab, and must find next[3] at 17.
  std::vector<std::uint32_t> next(kThreads + 1, 0);
  const auto lines = split_lines(read_file(log_file("s")));
  ASSERT_EQ(lines.size(), kThreads * kPerThread);
  for (const auto& line : lines) {
    const std::uint32_t t = std::stoul(line);
    const std::uint32_t i = std::stoul(line.substr(line.find('\t') + 1));
    ASSERT_EQ(i, next[t]++) << line;
  }
}

TEST_F(LoggerTest, DropNewestCountsEveryLostRecordByLevel) {
  auto c = config();
  c.channel_capacity = 4;
  const fs::path fifo = log_file("s");
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  auto logger = make(c);

  // The writer blocks opening the FIFO, which has no reader yet, so the queue fills and stays full.
  std::map<std::uint8_t, std::uint64_t> sent;
  std::uint32_t seq = 0;
  // Sends at one level until that level's own counter moves. log() reports success for a discarded
  // record too, so sent includes the lost ones.
  auto send_until_dropped = [&](std::uint8_t level, auto dropped) {
    while (dropped(logger->stats()) == 0) {
      ASSERT_TRUE(logger->log({"s", level, "m", {}, 1, seq++}).has_value());
      ++sent[level];
    }
  };
  send_until_dropped(kDebug, [](const LoggerStats& s) { return s.dropped_debug; });
  send_until_dropped(kInfo, [](const LoggerStats& s) { return s.dropped_info; });
  send_until_dropped(kError, [](const LoggerStats& s) { return s.dropped_other; });

  std::string received;
  // The reader must run before shutdown(), which waits for a writer that is itself stuck until the
  // FIFO has a reader. Its loop ends when read() returns 0, once the writer's end is closed.
  std::thread reader([&] {
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) received.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
  });
  logger->shutdown();
  reader.join();

  std::map<std::uint8_t, std::uint64_t> written;
  for (const auto& line : split_lines(received)) {
    // The level is the third field, right after the second tab: in "1\t0\t10\t-\tm" the tabs are
    // at 1 and 3, so level_at is 4 and the level 10.
    const auto level_at = line.find('\t', line.find('\t') + 1) + 1;
    ++written[static_cast<std::uint8_t>(std::stoul(line.substr(level_at)))];
  }
  const auto stats = logger->stats();
  EXPECT_EQ(written[kDebug] + stats.dropped_debug, sent[kDebug]);
  EXPECT_EQ(written[kInfo] + stats.dropped_info, sent[kInfo]);
  EXPECT_EQ(written[kError] + stats.dropped_other, sent[kError]);
}

// Lines short enough to travel inside the queue's slot and lines that need the heap, mixed, through a queue so
// small that every slot carries both kinds in turn: each is written whole and in order.
TEST_F(LoggerTest, LinesOfEveryLengthAreWrittenWhole) {
  auto c = config();
  c.channel_capacity = 4;
  auto logger = make(c, OverflowPolicy::Block);
  std::string expected;
  // For n = 9 the three messages are 9 characters, two line breaks and an "x" (written as
  // "[BR][BR]x"), and 2039 characters, so short and long lines alternate in the slots.
  for (std::size_t n = 0; n <= 400; n += 3) {
    for (const std::string& message :
         {std::string(n, 'm'), std::string(n % 7, '\n') + "x", std::string(2048 - n, 'l')}) {
      LogEntry entry{"s", kInfo, message, {"t"}, 1, static_cast<std::uint32_t>(n)};
      // Formatted before the entry is moved away. Since format_line supplies the expected text,
      // this checks delivery and order, not the format itself.
      expected += format_line(entry, kMarch7);
      ASSERT_TRUE(logger->log(std::move(entry)).has_value());
    }
  }
  logger->shutdown();
  EXPECT_EQ(read_file(log_file("s")), expected);
}

TEST_F(LoggerTest, ConcurrentShutdownWritesEveryAcceptedRecord) {
  struct Row {
    const char* name;
    OverflowPolicy policy;
    std::uint64_t capacity;
  };
  const std::vector<Row> rows = {{"BlockSmall", OverflowPolicy::Block, 16},
                                 {"DropNewestSmall", OverflowPolicy::DropNewest, 16},
                                 {"DropNewestHandOver", OverflowPolicy::DropNewest, 0},
                                 {"DropNewest256", OverflowPolicy::DropNewest, 256},
                                 {"BlockChunked", OverflowPolicy::Block, 100000},
                                 {"DropNewestChunked", OverflowPolicy::DropNewest, 100000}};
  for (const auto& [name, policy, capacity] : rows) {
    SCOPED_TRACE(name);
    // The rows share one directory, and lines left from the row before would spoil the count.
    fs::remove_all(dir_.path() / "s");
    auto c = config();
    c.channel_capacity = capacity;
    auto logger = make(c, policy);
    std::atomic<std::uint64_t> accepted = 0;
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
      producers.emplace_back([&] {
        for (;;) {
          // Producers go on until they are refused, so each contributes exactly one refusal. At
          // kWarn a discarded record lands in dropped_other, the same counter as the refusals.
          const auto r = logger->log({"s", kWarn, "m", {}, 1, 0});
          if (!r) {
            EXPECT_TRUE(r.error().kind() == LoggerError::Kind::AlreadyShutdown ||
                        r.error().kind() == LoggerError::Kind::ChannelClosed)
                << r.error().message();
            return;
          }
          accepted.fetch_add(1);
        }
      });
    }
    while (accepted.load() < 2000) std::this_thread::yield();
    logger->shutdown();
    // Joined before the counters are read, so that all four refusals are in. With 5000 accepted
    // and dropped_other at 304, 300 were discarded and 4700 lines must be in the file.
    for (auto& p : producers) p.join();
    const auto stats = logger->stats();
    // Under DropNewest a full queue discards silently; such records are counted, not written.
    EXPECT_EQ(split_lines(read_file(log_file("s"))).size(), accepted.load() - (stats.dropped_other - 4));
  }
}

}  // namespace
}  // namespace vornlib_core::logger

namespace vornlib_core::logger {
namespace {

// After a fault every record that log() accepted is in its file exactly once, followed by the last lines, whatever
// the writer was doing: idle with the records in its buffers, or busy with a flood that is partly still queued.
// Run in a forked child (the test has no other threads), since the writer stays stopped afterwards.
TEST_F(LoggerTest, FaultWritesOutEveryAcceptedRecordOnceThenTheLastLines) {
  struct Row {
    const char* name;
    int threads;
    int per_thread;
  };
  for (const Row& r : {Row{"idle writer", 1, 50}, Row{"flood from four threads", 4, 20000}}) {
    SCOPED_TRACE(r.name);
    // Both rows use messages such as "r0-0", so files kept from the first would make them look
    // written twice.
    fs::remove_all(dir_.path() / "a");
    fs::remove_all(dir_.path() / "c");
    auto child = [&] {
          auto logger = make(config());
          std::vector<std::thread> producers;
          for (int t = 0; t < r.threads; ++t) {
            producers.emplace_back([&, t] {
              for (int i = 0; i < r.per_thread; ++i) {
                (void)logger->log({i % 2 ? "a.b" : "c", kDebug, "r" + std::to_string(t) + "-" + std::to_string(i), {}});
              }
            });
          }
          for (auto& p : producers) p.join();
          const auto stats = logger->stats();
          // A discarded record would be missing from the files through no fault of the write-out,
          // so the child leaves with a code that fails EXPECT_EXIT.
          if (stats.dropped_debug + stats.dropped_other != 0) std::_Exit(2);  // not accepted: nothing to find
          const FaultLine last[] = {{"a.b", kError, "Fatal signal SIGTEST"}, {"c", kWarn, "two\nlines"}};
          logger->write_out_after_fault(last);
          // Leaves without running destructors, so no ordinary shutdown can drain the queue and
          // hide a gap in the write-out.
          std::_Exit(0);
        };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
    std::map<std::string, int> seen;
    for (const char* file : {"a/b", "c"}) {
      const auto lines = split_lines(read_file(log_file(file)));
      ASSERT_FALSE(lines.empty()) << file;
      // Stops before the last line, which has to be the fault's. Messages are unique by thread and
      // index and contain no tab, so the text after the last tab identifies a record; one map for
      // both files also catches a record written to each.
      for (std::size_t i = 0; i + 1 < lines.size(); ++i) ++seen[lines[i].substr(lines[i].rfind('\t') + 1)];
      const std::string want_last = file == std::string("c") ? "\t0\t30\t-\ttwo[BR]lines" : "\t0\t254\t-\tFatal signal SIGTEST";
      EXPECT_EQ(lines.back(), std::to_string(kMarch7) + want_last) << file;
    }
    // 50 distinct messages for the idle row and 80000 for the flood: the size shows that none is
    // missing, the loop below that none is repeated.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(r.threads * r.per_thread));
    for (const auto& [msg, n] : seen) EXPECT_EQ(n, 1) << msg;
  }
}

}  // namespace
}  // namespace vornlib_core::logger
