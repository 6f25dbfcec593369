#pragma once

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

// The writer thread's body: writes, flushes after flush_interval_ms of quiet and whenever a record has waited
// 100 ms in a buffer (by `clock`), and on Shutdown drains the queue, flushes, optionally fsyncs and acknowledges. Returns after a Shutdown or once the queue is closed; on return the
// queue is closed and emptied. Write failures go to stderr, one "vorn-logger: ..." line per lost record.
void run_writer(WriterQueue& queue, const LoggerConfig& config, FileOps& ops,
                const MonotonicClock& clock = steady_clock());

}  // namespace vornlib_core::logger
