/*
 * Checks how log records reach their files, at two levels. The WriterTest cases call WriterState
 * directly, record by record, and look at buffering, eviction, rotation and failures on real
 * files. The WriterLoopTest cases feed messages through a queue to run_writer, mostly filled
 * beforehand and drained on the test's own thread, so the outcome does not depend on timing. Where
 * the loop runs on its own thread, the test waits on ProbeOps, which counts finished writes and
 * wakes the waiter.
 */
#include "writer.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "test_support.hpp"

namespace vornlib_core::logger {
namespace {

using testing::read_file;
using testing::TempDir;
namespace fs = std::filesystem;

// Real files, with writes that fail on demand and counters the tests wait on.
class ProbeOps : public PosixFileOps {
 public:
  std::expected<std::size_t, std::error_code> write(int fd, const char* data, std::size_t len) override {
    // A forced failure returns before the real write, so neither the file nor the count changes.
    if (fail_writes) return std::unexpected(std::error_code(ENOSPC, std::system_category()));
    auto n = PosixFileOps::write(fd, data, len);
    {
      // Taking the mutex after the real write and before the notify closes the gap in which a
      // waiter has looked at the file but is not yet asleep; without it the wake-up could be lost.
      std::lock_guard lock(mutex_);
      ++writes_;
    }
    cv_.notify_all();
    return n;
  }
  std::error_code fsync(int fd) override {
    ++fsyncs;
    return PosixFileOps::fsync(fd);
  }
  // Counts from construction, not from the call. False means ten seconds passed first.
  bool wait_for_writes(int n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return writes_ >= n; });
  }
  // Waits, write by write, until done() holds.
  bool wait_until(const std::function<bool()>& done) {
    // done runs with mutex_ held, so it must not call write() or the other wait on this object. It
    // is tried once before sleeping, so a condition that already holds returns at once.
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), done);
  }

  std::atomic<bool> fail_writes = false;
  std::atomic<int> fsyncs = 0;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int writes_ = 0;
};

class WriterTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_.path() / name).native(); }
  LoggerConfig config() const {
    LoggerConfig c;
    c.log_dir = dir_.path();
    return c;
  }
  // Replaces what the file held. The parent directory must exist, or the stream fails silently and
  // no file appears.
  void put(std::string file, std::string content) const { std::ofstream(path(file)) << content; }

  TempDir dir_;
  ProbeOps ops_;
};

TEST_F(WriterTest, CreatesDirectoriesAndAppendsToExistingFile) {
  fs::create_directories(dir_.path() / "a");
  put("a/f.log", "old\n");
  {
    // Both lines are still in the buffer when write_record returns; leaving the scope destroys the
    // state, which writes them out before the files are read.
    WriterState state(config(), ops_);
    ASSERT_TRUE(state.write_record(path("a/f.log"), "new\n").has_value());
    ASSERT_TRUE(state.write_record(path("x/y/z/g.log"), "deep\n").has_value());
  }
  EXPECT_EQ(read_file(path("a/f.log")), "old\nnew\n");
  EXPECT_EQ(read_file(path("x/y/z/g.log")), "deep\n");
}

TEST_F(WriterTest, EvictsLeastRecentlyUsedAndReopensInAppendMode) {
  auto c = config();
  c.max_open_files = 2;
  WriterState state(c, ops_);
  ASSERT_TRUE(state.write_record(path("a"), "a1\n").has_value());
  ASSERT_TRUE(state.write_record(path("b"), "b1\n").has_value());
  ASSERT_TRUE(state.write_record(path("a"), "a2\n").has_value());  // b is now least recently used
  ASSERT_TRUE(state.write_record(path("c"), "c1\n").has_value());
  // The front is the most recently used. Writing a, b, a leaves {a, b}, and c then pushes b off
  // the back.
  EXPECT_EQ(state.lru(), (std::deque<std::string>{path("c"), path("a")}));
  EXPECT_EQ(read_file(path("b")), "b1\n");  // closing wrote its buffer out

  ASSERT_TRUE(state.write_record(path("b"), "b2\n").has_value());
  EXPECT_EQ(state.lru(), (std::deque<std::string>{path("b"), path("c")}));
  // a was closed, and so written out, when b came back; b's second line is still buffered and
  // needs this flush.
  state.flush_all();
  EXPECT_EQ(read_file(path("a")), "a1\na2\n");
  EXPECT_EQ(read_file(path("b")), "b1\nb2\n");
}

TEST_F(WriterTest, ZeroMaxOpenFilesActsAsOne) {
  auto c = config();
  c.max_open_files = 0;
  WriterState state(c, ops_);
  ASSERT_TRUE(state.write_record(path("a"), "a\n").has_value());
  ASSERT_TRUE(state.write_record(path("b"), "b\n").has_value());
  state.flush_all();
  EXPECT_EQ(read_file(path("a")), "a\n");
  EXPECT_EQ(read_file(path("b")), "b\n");
  // Opening b closed a, so one file stays open, and a's line was written out on the way.
  EXPECT_EQ(state.lru().size(), 1u);
}

TEST_F(WriterTest, BuffersSmallLinesAndWritesLargeOnesStraightThrough) {
  auto c = config();
  // The 4 bytes of "abc" fit into 8 and wait. The 11-byte line does not fit, so the waiting bytes
  // go out first, to keep the order, and the line follows directly. "xyz" waits again until the
  // flush.
  c.write_buffer_bytes = 8;
  WriterState state(c, ops_);
  ASSERT_TRUE(state.write_record(path("f"), "abc\n").has_value());
  EXPECT_EQ(read_file(path("f")), "");
  ASSERT_TRUE(state.write_record(path("f"), "0123456789\n").has_value());  // larger than the buffer
  EXPECT_EQ(read_file(path("f")), "abc\n0123456789\n");
  ASSERT_TRUE(state.write_record(path("f"), "xyz\n").has_value());
  EXPECT_EQ(read_file(path("f")), "abc\n0123456789\n");
  state.flush_all();
  EXPECT_EQ(read_file(path("f")), "abc\n0123456789\nxyz\n");
}

TEST_F(WriterTest, RotatesThroughGenerationsSkippingGaps) {
  auto c = config();
  c.max_file_bytes = 1;  // every record fills the file
  c.rotate_keep = 3;
  put("f.1", "g1\n");
  put("f.3", "g3\n");  // no generation 2
  WriterState state(c, ops_);

  struct Step {
    const char* line;
    std::vector<std::pair<const char*, const char*>> files;  // name, content ("" = absent)
  };
  // In step x, g3 sits in the oldest slot and is dropped, the missing f.2 leaves f.3 absent, g1
  // moves to f.2, and the file just written becomes f.1. By step z the three slots are full and g1
  // falls off the end instead of becoming f.4.
  const std::vector<Step> steps = {
      {"x\n", {{"f", ""}, {"f.1", "x\n"}, {"f.2", "g1\n"}, {"f.3", ""}}},
      {"y\n", {{"f", ""}, {"f.1", "y\n"}, {"f.2", "x\n"}, {"f.3", "g1\n"}}},
      {"z\n", {{"f", ""}, {"f.1", "z\n"}, {"f.2", "y\n"}, {"f.3", "x\n"}, {"f.4", ""}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.line);
    ASSERT_TRUE(state.write_record(path("f"), step.line).has_value());
    // Rotation closes the file, so it also leaves the list of open files, and the next record
    // starts a new one.
    EXPECT_TRUE(state.lru().empty());
    for (const auto& [name, content] : step.files) {
      SCOPED_TRACE(name);
      EXPECT_EQ(fs::exists(path(name)), *content != '\0');
      if (*content != '\0') {
        EXPECT_EQ(read_file(path(name)), content);
      }
    }
  }
}

TEST_F(WriterTest, SizeStartsAtFileLength) {
  auto c = config();
  // The bytes already on disk count: 6 + 4 = 10, and reaching the limit is enough to rotate.
  // Counted from zero, the 4 new bytes would leave f in place.
  c.max_file_bytes = 10;
  put("f", "12345\n");  // 6 bytes
  WriterState state(c, ops_);
  ASSERT_TRUE(state.write_record(path("f"), "abc\n").has_value());  // 10: full
  EXPECT_EQ(read_file(path("f.1")), "12345\nabc\n");
  EXPECT_FALSE(fs::exists(path("f")));
}

TEST_F(WriterTest, RotateKeepZeroClosesWithoutRenaming) {
  auto c = config();
  c.max_file_bytes = 5;
  c.rotate_keep = 0;
  WriterState state(c, ops_);
  // The size runs 4, 8, 12 against a limit of 5. The third record finds a reopened file of 8
  // bytes, already past the limit, and must still be appended.
  for (const char* line : {"abc\n", "def\n", "ghi\n"}) {
    ASSERT_TRUE(state.write_record(path("f"), line).has_value());
  }
  // The second record filled the file and closed it; the third reopened it and closed it again.
  EXPECT_TRUE(state.lru().empty());
  EXPECT_EQ(read_file(path("f")), "abc\ndef\nghi\n");
  EXPECT_FALSE(fs::exists(path("f.1")));
}

TEST_F(WriterTest, FailedWriteLosesOnlyThatRecord) {
  auto c = config();
  // Without buffering each record is written in its own call, so the failure comes back for "two"
  // itself and not from some later flush.
  c.write_buffer_bytes = 0;
  c.max_file_bytes = 9;
  WriterState state(c, ops_);
  ASSERT_TRUE(state.write_record(path("f"), "one\n").has_value());
  ops_.fail_writes = true;
  const auto failed = state.write_record(path("f"), "two\n");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().value(), ENOSPC);
  ops_.fail_writes = false;
  // The lost record does not count towards the size, so 8 of 9 bytes do not rotate yet.
  ASSERT_TRUE(state.write_record(path("f"), "six\n").has_value());
  EXPECT_FALSE(fs::exists(path("f.1")));
  EXPECT_EQ(read_file(path("f")), "one\nsix\n");
}

TEST_F(WriterTest, FailedOpenIsReportedAndRetriedNextTime) {
  put("blocker", "a regular file\n");
  WriterState state(config(), ops_);
  const auto failed = state.write_record(path("blocker/sub/f"), "x\n");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().value(), ENOTDIR);
  // Once the obstacle is gone the same path must work, including the creation of its directories;
  // an earlier failure may not be remembered.
  fs::remove(path("blocker"));
  ASSERT_TRUE(state.write_record(path("blocker/sub/f"), "y\n").has_value());
  state.flush_all();
  EXPECT_EQ(read_file(path("blocker/sub/f")), "y\n");
}

TEST_F(WriterTest, NulInPathIsRefused) {
  WriterState state(config(), ops_);
  // The explicit length of 2 keeps the NUL in the string; built from the bare literal it would be
  // empty.
  const auto failed = state.write_record(path("a") + std::string("\0b", 2), "x\n");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), std::errc::invalid_argument);
  // Passed on as a C string, the path would end at the NUL and create this file instead.
  EXPECT_FALSE(fs::exists(path("a")));
}

// The writer loop, run on the test's own thread over a queue filled beforehand.
class WriterLoopTest : public WriterTest {
 protected:
  void write(const std::string& file, std::string line) {
    // On failure the assertion leaves only this helper; the calling test goes on.
    ASSERT_EQ(queue_.push(WriterMsg{WriterMsg::Write{path(file), std::move(line)}}), WriterQueue::PushResult::Ok);
  }
  std::future<void> shutdown() {
    std::promise<void> ack;
    // The future has to be taken before the promise moves into the message, as ack has no shared
    // state afterwards.
    auto acked = ack.get_future();
    EXPECT_EQ(queue_.push(WriterMsg{WriterMsg::Shutdown{std::move(ack)}}), WriterQueue::PushResult::Ok);
    return acked;
  }
  static bool ready(const std::future<void>& f) {
    // A zero wait polls without blocking, so a promise still open shows as false and does not hang
    // the test.
    return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  WriterQueue queue_{100};
};

// The first shutdown message does not cut off what stands behind it: a2, the second shutdown and
// a3 are all handled in the same drain, both promises are fulfilled, and the queue is closed by
// the time run_writer returns.
TEST_F(WriterLoopTest, ShutdownDrainsEverythingQueuedInOrderAndAcknowledges) {
  write("a", "a1\n");
  write("b", "b1\n");
  auto first = shutdown();
  write("a", "a2\n");
  auto second = shutdown();
  write("a", "a3\n");
  run_writer(queue_, config(), ops_);

  EXPECT_TRUE(ready(first));
  EXPECT_TRUE(ready(second));
  EXPECT_EQ(read_file(path("a")), "a1\na2\na3\n");
  EXPECT_EQ(read_file(path("b")), "b1\n");
  EXPECT_TRUE(queue_.closed());
  EXPECT_EQ(ops_.fsyncs, 0);
}

TEST_F(WriterLoopTest, FsyncOnShutdownSyncsEveryOpenFile) {
  auto c = config();
  c.fsync_on_shutdown = true;
  write("a", "a\n");
  write("b", "b\n");
  auto acked = shutdown();
  run_writer(queue_, c, ops_);
  EXPECT_TRUE(ready(acked));
  // One sync for each of the two files open at the shutdown.
  EXPECT_EQ(ops_.fsyncs, 2);
}

TEST_F(WriterLoopTest, ClosedQueueFlushesAndEnds) {
  write("a", "a\n");
  // No shutdown message is sent: the closed queue alone must end the loop, after the record
  // already in it is written.
  queue_.close();
  run_writer(queue_, config(), ops_);
  EXPECT_EQ(read_file(path("a")), "a\n");
}

// "lost 1" fails ahead of the shutdown message and gets the plain wording; "lost 2" stands behind
// it and fails during the drain. Neither keeps the later record from its file or the shutdown from
// being acknowledged.
TEST_F(WriterLoopTest, FailuresReportOneLineEachWithDrainWording) {
  put("blocker", "");
  write("blocker/f", "lost 1\n");
  auto acked = shutdown();
  write("blocker/f", "lost 2\n");
  write("ok", "kept\n");
  ::testing::internal::CaptureStderr();
  run_writer(queue_, config(), ops_);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "vorn-logger: write failed: Not a directory (os error 20)\n"
            "vorn-logger: write failed during drain: Not a directory (os error 20)\n");
  EXPECT_EQ(read_file(path("ok")), "kept\n");
  EXPECT_TRUE(ready(acked));
}

TEST_F(WriterLoopTest, FlushesAfterQuietInterval) {
  auto c = config();
  c.flush_interval_ms = 1;
  // The checks up to the join are EXPECT, as an ASSERT would return with the thread still joinable
  // and end the whole process.
  std::thread writer([&] { run_writer(queue_, c, ops_); });
  write("a", "a\n");  // far smaller than the 256 KiB buffer: only the idle flush can write it
  // The count rises after the real write, so the file can be read as soon as this returns.
  EXPECT_TRUE(ops_.wait_for_writes(1));
  EXPECT_EQ(read_file(path("a")), "a\n");
  auto acked = shutdown();
  writer.join();
  EXPECT_TRUE(ready(acked));
}

// Records that keep coming faster than the idle interval must still reach the file within 100 ms of the writer
// taking them: with the idle flush out of reach (an hour) only that bound can write them.
TEST_F(WriterLoopTest, TrickleReachesTheFileWithinTheAgeBound) {
  auto c = config();
  c.flush_interval_ms = 3'600'000;
  testing::FakeMonotonicClock clock;
  std::thread writer([&] { run_writer(queue_, c, ops_, clock); });
  struct Step {
    // The gap since the previous step: 0, 60, 40 and 10 put the records at 0, 60, 100 and 110 ms.
    int after_ms;
    const char* line;
  };
  // The third record comes 100 ms after the first, a fourth well before the idle interval would end.
  for (const Step& step : {Step{0, "1\n"}, Step{60, "2\n"}, Step{40, "3\n"}, Step{10, "4\n"}}) {
    clock.advance(std::chrono::milliseconds(step.after_ms));
    write("a", step.line);
  }
  // Record 4 may go out with the first three or still be buffered, so only the start of the file
  // is compared.
  EXPECT_TRUE(ops_.wait_until([&] { return read_file(path("a")).starts_with("1\n2\n3\n"); })) << read_file(path("a"));
  clock.advance(std::chrono::milliseconds(100));
  write("a", "5\n");  // the age of 4 has run out by the time 5 is taken
  EXPECT_TRUE(ops_.wait_until([&] { return read_file(path("a")) == "1\n2\n3\n4\n5\n"; })) << read_file(path("a"));
  auto acked = shutdown();
  writer.join();
  EXPECT_TRUE(ready(acked));
}

}  // namespace
}  // namespace vornlib_core::logger
