#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <variant>

#include "clock.hpp"
#include "logger/config.hpp"
#include "queue.hpp"

namespace vornlib_core::logger {

// The only thing that crosses the queue from the front end to the writer thread.
struct WriterMsg {
  struct Write {
    std::string path;  // full path of the target log file
    std::string line;  // complete formatted line, newline included
  };
  struct Flush {};
  struct Shutdown {
    std::promise<void> ack;  // set once everything queued before it is written; a broken promise also ends the wait
  };
  std::variant<Write, Flush, Shutdown> value;
};

using WriterQueue = BoundedQueue<WriterMsg>;

// The system calls the writer makes, behind a seam so that tests can fail them on purpose.
// Errors come back as values; nothing here throws.
class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual std::error_code create_directories(const std::string& dir) = 0;
  // Opens for appending, creating the file (mode 0666 before the umask) if missing.
  virtual std::expected<int, std::error_code> open_append(const std::string& path) = 0;
  // One write(2): the number of bytes written, or the error.
  virtual std::expected<std::size_t, std::error_code> write(int fd, const char* data, std::size_t len) = 0;
  // The file's length, or 0 when it cannot be read.
  virtual std::uint64_t file_size(int fd) = 0;
  virtual bool exists(const std::string& path) = 0;
  virtual std::error_code rename(const std::string& from, const std::string& to) = 0;
  virtual std::error_code remove(const std::string& path) = 0;
  virtual std::error_code fsync(int fd) = 0;
  virtual void close(int fd) = 0;
};

class PosixFileOps : public FileOps {
 public:
  std::error_code create_directories(const std::string& dir) override;
  std::expected<int, std::error_code> open_append(const std::string& path) override;
  std::expected<std::size_t, std::error_code> write(int fd, const char* data, std::size_t len) override;
  std::uint64_t file_size(int fd) override;
  bool exists(const std::string& path) override;
  std::error_code rename(const std::string& from, const std::string& to) override;
  std::error_code remove(const std::string& path) override;
  std::error_code fsync(int fd) override;
  void close(int fd) override;
};

// Shared, stateless instance used by the logger's writer thread.
FileOps& posix_file_ops();

// `path` + "." + generation: 03-07.log.1 is the newest rotated generation.
std::string rotated_path(std::string_view path, std::uint64_t generation);

// The writer thread's files. Owned by that thread alone; nothing here is locked.
class WriterState {
 public:
  WriterState(const LoggerConfig& config, FileOps& ops);
  ~WriterState();  // writes out every buffer (errors ignored) and closes every file
  WriterState(const WriterState&) = delete;
  WriterState& operator=(const WriterState&) = delete;

  // Appends `line` to the file at `path`, opening (and creating) it first if needed, evicting the least recently
  // used file beyond max_open_files and rotating once the file reaches max_file_bytes. On error the record is
  // lost and the next record for the path starts over.
  std::expected<void, std::error_code> write_record(const std::string& path, std::string_view line);
  void touch(const std::string& path);
  void flush_all();
  void fsync_all();

  // Open paths, most recently used first.
  const std::deque<std::string>& lru() const { return lru_; }

  // For a fatal signal handler: f(path, fd, bytes) for every open file with buffered bytes, which count as
  // written afterwards. Allocates nothing and takes no lock.
  template <class F>
  void take_buffers(F&& f);
  // The descriptor of the open file at `path`, or -1. Allocates nothing.
  int fd_of(std::string_view path) const;

 private:
  class OpenFile;

  using Files = std::unordered_map<std::string, std::unique_ptr<OpenFile>>;

  std::error_code rotate(const std::string& path);

  FileOps& ops_;
  std::uint64_t write_buffer_bytes_;
  std::uint64_t max_open_files_;
  std::uint64_t max_file_bytes_;
  std::uint64_t rotate_keep_;
  std::deque<std::string> lru_;
  Files files_;
  Files::value_type* last_ = nullptr;  // the file of the previous record; nodes keep their address
};

// What a fatal signal handler needs of the writer thread: where it is, so that the handler can stop it at a
// record boundary (or take over from it when the writer is the thread that faulted) and write out what it holds.
struct FaultState {
  enum : int { kRunning, kParked, kEnded };
  std::atomic<bool> requested{false};  // set by the handler: the writer parks at its next record boundary
  std::atomic<int> writer{kRunning};
  std::atomic<pid_t> writer_tid{0};
  // The writer's, valid while `writer` is kRunning or kParked.
  WriterState* state = nullptr;
  const WriterQueue::Batch* batch = nullptr;
  std::atomic<std::size_t> batch_pos{0};  // the first record of `batch` not yet in a buffer
};

// Writes out, from a fatal signal handler, what the writer holds and what the queue holds, and then lines of the
// caller's own. Allocates nothing and waits on no lock; waits at most a second for the writer to stop at a record
// boundary, and takes over at once when the caller is the writer. Nothing is rotated.
class FaultWriter {
 public:
  FaultWriter(WriterQueue& queue, FaultState& fault) noexcept;
  // Buffers first, then the records the writer took but had not buffered, then the queue, each in order.
  void write_pending() noexcept;
  // One complete line to the file at `path` (NUL-terminated within path_capacity), creating its directories.
  void write_line(std::string_view path, std::string_view line) noexcept;

 private:
  int fd_for(std::string_view path) noexcept;

  WriterQueue& queue_;
  FaultState& fault_;
  WriterState* state_ = nullptr;  // null once the writer has ended
  struct Opened {
    const char* path = nullptr;
    std::size_t len = 0;
    int fd = -1;
  };
  std::array<Opened, 32> opened_{};  // files the writer did not have open
  std::string_view last_path_;
  int last_fd_ = -1;
};

// The writer thread's body: writes, flushes after flush_interval_ms of quiet and whenever a record has waited
// 100 ms in a buffer (by `clock`), and on Shutdown drains the queue, flushes, optionally fsyncs and acknowledges. Returns after a Shutdown or once the queue is closed; on return the
// queue is closed and emptied. Write failures go to stderr, one "vorn-logger: ..." line per lost record.
void run_writer(WriterQueue& queue, const LoggerConfig& config, FileOps& ops,
                const MonotonicClock& clock = steady_clock(), FaultState* fault = nullptr);

}  // namespace vornlib_core::logger
