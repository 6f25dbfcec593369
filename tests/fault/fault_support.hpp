// Helpers of the fault and load tests: descriptor limits, /proc readings, log files, scratch mounts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace vorn::test {

// Multiplier for request counts: VORN_TEST_SCALE if set, else 0.25 under a sanitizer and 1 otherwise.
double test_scale();
std::uint64_t scaled(std::uint64_t n);

// Raises this process's soft RLIMIT_NOFILE to at least want (children inherit it).
// Returns the soft limit reached; below want when the hard limit is lower.
std::uint64_t raise_nofile(std::uint64_t want);

// utime + stime of a process, in clock ticks, and the tick rate.
std::uint64_t cpu_ticks(pid_t pid);
long ticks_per_second();
// True once a child has ended (a zombie nobody has reaped yet).
bool has_ended(pid_t pid);
// Open descriptors of a process.
std::size_t open_fds(pid_t pid);
// Resident memory of a process (VmRSS), in KiB.
std::uint64_t rss_kib(pid_t pid);

// Polls cond every few milliseconds until it holds or limit passes; returns its last value.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10));

std::string read_file(const std::filesystem::path& p);
// The daemon's log directory under home, and everything in its day files (see read_day_logs).
std::filesystem::path daemon_log_dir(const std::filesystem::path& home);
std::string read_daemon_log(const std::filesystem::path& home);
// Lines of a log whose level code and message are exactly these.
std::size_t count_events(const std::string& log, int level, const std::string& message);
// Lines of a log whose level code is level and whose message starts with prefix.
std::size_t count_events_prefixed(const std::string& log, int level, const std::string& prefix);
std::size_t count_occurrences(const std::string& text, const std::string& needle);

// A fresh directory under the temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A tmpfs of the given options mounted on a fresh directory; mounted() is false where mounting is
// not permitted (no CAP_SYS_ADMIN), and why() says why.
class ScratchMount {
 public:
  explicit ScratchMount(const std::string& options);
  ~ScratchMount();
  ScratchMount(const ScratchMount&) = delete;
  ScratchMount& operator=(const ScratchMount&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string why_;
};

// Takes every free inode and block of the file system at dir with files named filler*; returns how
// many bytes went in. release_filler() deletes them again.
std::uint64_t fill_file_system(const std::filesystem::path& dir);
void release_filler(const std::filesystem::path& dir);

}  // namespace vorn::test
