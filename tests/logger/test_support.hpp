/*
 * Gives the logger tests the time and the disk space they control. Two clocks stand still until a
 * test sets or advances them; each keeps its reading in an atomic, so a test can move time while a
 * writer thread reads it. The scratch directory is tied to the running test, and file contents are
 * read back as raw bytes.
 */
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "clock.hpp"

namespace vornlib_core::logger::testing {

// A clock the test moves by hand.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::uint64_t now) : now_(now) {}
  std::uint64_t now_secs() const override { return now_.load(); }
  void set(std::uint64_t now) { now_.store(now); }
  void advance(std::uint64_t secs) { now_.fetch_add(secs); }

 private:
  std::atomic<std::uint64_t> now_;
};

// A monotonic clock the test moves by hand.
class FakeMonotonicClock final : public MonotonicClock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms_.load()));
  }
  void advance(std::chrono::milliseconds by) { ms_.fetch_add(by.count()); }

 private:
  std::atomic<std::int64_t> ms_{1'000'000};
};

// 2024-03-07 12:00:00 UTC.
inline constexpr std::uint64_t kMarch7 = 1709812800;

// A fresh directory below GoogleTest's temp dir, removed afterwards.
class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Suite, test name and process id keep parallel runs apart. A second object in the same test
    // would get the same path and empty it.
    path_ = std::filesystem::path(::testing::TempDir()) / (std::string("vorn_logger_") + info->test_suite_name() + "_" +
                                                           info->name() + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A file that cannot be opened reads as an empty string, just like an empty one.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace vornlib_core::logger::testing
