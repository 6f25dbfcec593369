#include "writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>

#include "logger/errors.hpp"

namespace vornlib_core::logger {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// A path with a NUL in it would be cut short by the kernel and name another file: refuse it instead.
bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

constexpr std::size_t kMaxSpentLineBytes = 4096;
constexpr std::uint64_t kMaxIdleMs = 1000ull * 60 * 60 * 24 * 365;
// The longest a record waits in a write buffer after the writer took it, whatever traffic follows it.
constexpr auto kMaxUnwrittenAge = std::chrono::milliseconds(100);

void report(std::string_view prefix, std::string_view text) {
  std::string line = "vorn-logger: ";
  line.append(prefix).append(text).push_back('\n');
  // One write(2) per line, so lines from other threads cannot land inside it.
  std::size_t off = 0;
  while (off < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace

std::error_code PosixFileOps::create_directories(const std::string& dir) {
  if (has_nul(dir)) return std::make_error_code(std::errc::invalid_argument);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // mode 0777 before the umask
  return ec;
}

std::expected<int, std::error_code> PosixFileOps::open_append(const std::string& path) {
  if (has_nul(path)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  for (;;) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EINTR) return std::unexpected(last_error());
  }
}

std::expected<std::size_t, std::error_code> PosixFileOps::write(int fd, const char* data, std::size_t len) {
  const ssize_t n = ::write(fd, data, len);
  if (n < 0) return std::unexpected(last_error());
  return static_cast<std::size_t>(n);
}

std::uint64_t PosixFileOps::file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

bool PosixFileOps::exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::error_code PosixFileOps::rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code{} : last_error();
}

std::error_code PosixFileOps::remove(const std::string& path) {
  return ::unlink(path.c_str()) == 0 ? std::error_code{} : last_error();
}

std::error_code PosixFileOps::fsync(int fd) { return ::fsync(fd) == 0 ? std::error_code{} : last_error(); }

void PosixFileOps::close(int fd) { ::close(fd); }

FileOps& posix_file_ops() {
  static PosixFileOps ops;
  return ops;
}

std::string rotated_path(std::string_view path, std::uint64_t generation) {
  std::string out(path);
  out.push_back('.');
  out += std::to_string(generation);
  return out;
}

// An open log file behind its write buffer. Closing writes the buffer out, ignoring errors.
class WriterState::OpenFile {
 public:
  OpenFile(FileOps& ops, int fd, std::uint64_t size) : ops_(ops), fd_(fd), size(size) {}
  ~OpenFile() {
    (void)flush();
    ops_.close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  void allocate(std::uint64_t buffer_bytes) {
    cap_ = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_bytes, SIZE_MAX));
    if (cap_ != 0) buf_ = std::make_unique_for_overwrite<char[]>(cap_);
  }

  std::error_code append(std::string_view line) {
    if (len_ + line.size() > cap_ && len_ != 0) {
      if (auto ec = flush()) return ec;
    }
    if (line.size() > cap_) return write_all(line.data(), line.size()).first;
    std::memcpy(buf_.get() + len_, line.data(), line.size());
    len_ += line.size();
    return {};
  }

  // Whatever could not be written stays buffered for the next attempt.
  std::error_code flush() {
    if (len_ == 0) return {};
    auto [ec, written] = write_all(buf_.get(), len_);
    if (written != 0 && written < len_) std::memmove(buf_.get(), buf_.get() + written, len_ - written);
    len_ -= written;
    return ec;
  }

  int fd() const { return fd_; }
  std::string_view pending() const { return {buf_.get(), len_}; }
  void forget_pending() { len_ = 0; }

  std::error_code sync() {
    for (;;) {
      auto ec = ops_.fsync(fd_);
      if (ec != std::errc::interrupted) return ec;
    }
  }

 private:
  std::pair<std::error_code, std::size_t> write_all(const char* data, std::size_t len) {
    std::size_t off = 0;
    while (off < len) {
      auto n = ops_.write(fd_, data + off, len - off);
      if (!n) {
        if (n.error() == std::errc::interrupted) continue;
        return {n.error(), off};
      }
      if (*n == 0) return {std::make_error_code(std::errc::io_error), off};
      off += *n;
    }
    return {{}, off};
  }

  FileOps& ops_;
  int fd_;
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0;
  std::size_t len_ = 0;

 public:
  std::uint64_t size;  // length at open plus every line appended since, buffered or not
};

WriterState::WriterState(const LoggerConfig& config, FileOps& ops)
    : ops_(ops),
      write_buffer_bytes_(config.write_buffer_bytes),
      // 0 would evict the file just opened before its line is written.
      max_open_files_(std::max<std::uint64_t>(config.max_open_files, 1)),
      max_file_bytes_(config.max_file_bytes),
      rotate_keep_(config.rotate_keep) {}

WriterState::~WriterState() = default;

void WriterState::touch(const std::string& path) {
  if (!lru_.empty() && lru_.front() == path) return;
  if (auto it = std::find(lru_.begin(), lru_.end(), path); it != lru_.end()) lru_.erase(it);
  lru_.push_front(path);
}

std::expected<void, std::error_code> WriterState::write_record(const std::string& path, std::string_view line) {
  // Runs of records for one file are the common case; the last file used is already at the front of lru_.
  Files::value_type* entry = last_;
  if (entry == nullptr || entry->first != path) {
    auto it = files_.find(path);
    if (it != files_.end()) {
      touch(path);
    } else {
      // The directory mostly exists already (files are reopened after eviction): try the file first, and take
      // the full road, directories first, only when that fails.
      auto fd = ops_.open_append(path);
      if (!fd) {
        const std::string parent = std::filesystem::path(path).parent_path().native();
        if (!parent.empty()) {
          if (auto ec = ops_.create_directories(parent)) return std::unexpected(ec);
        }
        fd = ops_.open_append(path);
      }
      if (!fd) return std::unexpected(fd.error());
      auto file = std::make_unique<OpenFile>(ops_, *fd, ops_.file_size(*fd));
      file->allocate(write_buffer_bytes_);
      files_.emplace(path, std::move(file));
      touch(path);
      while (files_.size() > max_open_files_ && !lru_.empty()) {
        const std::string victim = std::move(lru_.back());
        lru_.pop_back();
        files_.erase(victim);
      }
      it = files_.find(path);
    }
    entry = last_ = &*it;
  }

  OpenFile& file = *entry->second;
  if (auto ec = file.append(line)) return std::unexpected(ec);
  file.size += line.size();
  if (file.size >= max_file_bytes_) {
    if (auto ec = rotate(path)) return std::unexpected(ec);
  }
  return {};
}

// Closes the full file and shifts its generations up one, skipping gaps. Only a failure of the final rename
// (the file itself to generation 1) is reported; the earlier steps are best effort.
std::error_code WriterState::rotate(const std::string& path) {
  files_.erase(path);
  last_ = nullptr;
  if (auto pos = std::find(lru_.begin(), lru_.end(), path); pos != lru_.end()) lru_.erase(pos);

  const std::uint64_t n = rotate_keep_;
  if (n == 0) return {};
  if (const auto oldest = rotated_path(path, n); ops_.exists(oldest)) (void)ops_.remove(oldest);
  for (std::uint64_t i = n; i >= 2; --i) {
    if (const auto from = rotated_path(path, i - 1); ops_.exists(from)) (void)ops_.rename(from, rotated_path(path, i));
  }
  if (ops_.exists(path)) return ops_.rename(path, rotated_path(path, 1));
  return {};
}

template <class F>
void WriterState::take_buffers(F&& f) {
  for (auto& [path, file] : files_) {
    if (file->pending().empty()) continue;
    f(std::string_view(path), file->fd(), file->pending());
    file->forget_pending();
  }
}

int WriterState::fd_of(std::string_view path) const {
  for (const auto& [p, file] : files_) {
    if (p == path) return file->fd();
  }
  return -1;
}

void WriterState::flush_all() {
  for (auto& [path, file] : files_) (void)file->flush();
}

void WriterState::fsync_all() {
  for (auto& [path, file] : files_) {
    (void)file->flush();
    (void)file->sync();
  }
}

namespace {

class WriterLoop {
 public:
  WriterLoop(const LoggerConfig& config, FileOps& ops, const MonotonicClock& clock)
      : state_(config, ops), fsync_(config.fsync_on_shutdown), clock_(clock) {}

  void handle(WriterMsg& msg) {
    if (auto* write = std::get_if<WriterMsg::Write>(&msg.value)) {
      const std::string_view prefix = draining_ ? "write failed during drain: " : "write failed: ";
      try {
        if (auto r = state_.write_record(write->path, write->line); !r) {
          report(prefix, io_error_text(r.error()));
        } else if (!unwritten_) {
          unwritten_ = true;
          unwritten_since_ = taken_at_;
        }
        // The message goes back to the queue as a spent slot; an outsized line need not keep its storage.
        if (write->line.capacity() > kMaxSpentLineBytes) write->line = std::string();
      } catch (const std::bad_alloc&) {
        report(prefix, io_error_text(std::make_error_code(std::errc::not_enough_memory)));
      } catch (const std::exception& e) {
        report(prefix, e.what());
      }
    } else if (std::holds_alternative<WriterMsg::Flush>(msg.value)) {
      flush();
    } else if (auto* shutdown = std::get_if<WriterMsg::Shutdown>(&msg.value)) {
      if (!draining_) {
        ack_ = std::move(shutdown->ack);
        draining_ = true;
      } else {
        shutdown->ack.set_value();  // a second Shutdown is answered at once
      }
    }
  }

  void finish() {
    flush();
    if (fsync_) state_.fsync_all();
    if (ack_) ack_->set_value();
  }

  bool draining() const { return draining_; }
  WriterState& state() { return state_; }
  void idle() { flush(); }

  // Records taken now arrived no later than now: the age of the oldest unwritten one counts from here.
  void taken() { taken_at_ = clock_.now(); }

  // A steady trickle never leaves the queue idle for a whole interval, and a small one never fills a buffer:
  // without this bound such records would sit in memory until shutdown, and a crash would lose them all.
  void bound_age() {
    if (unwritten_ && clock_.now() - unwritten_since_ >= kMaxUnwrittenAge) flush();
  }

  // How long the next wait for records may last: the idle interval, or less when a record's age runs out first.
  std::chrono::milliseconds wait_for(std::chrono::milliseconds idle) const {
    if (!unwritten_) return idle;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(unwritten_since_ + kMaxUnwrittenAge - clock_.now());
    return std::clamp(left, std::chrono::milliseconds(0), idle);
  }

 private:
  void flush() {
    state_.flush_all();
    unwritten_ = false;
  }

  WriterState state_;
  bool fsync_;
  const MonotonicClock& clock_;
  bool draining_ = false;
  bool unwritten_ = false;  // a record went into a buffer since the last flush of every file
  std::chrono::steady_clock::time_point unwritten_since_{};
  std::chrono::steady_clock::time_point taken_at_{};
  std::optional<std::promise<void>> ack_;
};

// Every message was written by another core; fetching the next ones while this one is handled hides most of
// that latency, which otherwise bounds the writer to a couple of million lines a second.
[[noreturn]] void park(FaultState& fault) {
  fault.writer.store(FaultState::kParked, std::memory_order_seq_cst);
  for (;;) ::pause();  // the handler ends the process
}

void at_boundary(FaultState* fault) {
  if (fault != nullptr && fault->requested.load(std::memory_order_relaxed)) park(*fault);
}

void handle_batch(WriterLoop& loop, const WriterQueue::Batch& batch, FaultState* fault) {
  constexpr std::size_t kSlotsAhead = 24;
  constexpr std::size_t kDataAhead = 12;
  // A long backlog takes a while to write: its first records must not wait for the end of the batch.
  constexpr std::size_t kAgeCheckEvery = 512;
  loop.taken();
  const std::size_t n = batch.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kSlotsAhead < n) __builtin_prefetch(&batch[i + kSlotsAhead]);
    if (i + kDataAhead < n) {
      if (const auto* w = std::get_if<WriterMsg::Write>(&batch[i + kDataAhead].value)) {
        __builtin_prefetch(w->path.data());
        __builtin_prefetch(w->line.data());
        __builtin_prefetch(w->line.data() + 64);
      }
    }
    if (fault != nullptr) {
      fault->batch_pos.store(i, std::memory_order_relaxed);
      at_boundary(fault);
    }
    loop.handle(batch[i]);
    if (i % kAgeCheckEvery == kAgeCheckEvery - 1) loop.bound_age();
  }
  if (fault != nullptr) {
    fault->batch_pos.store(n, std::memory_order_relaxed);
    at_boundary(fault);
  }
  loop.bound_age();
}

}  // namespace

void run_writer(WriterQueue& queue, const LoggerConfig& config, FileOps& ops, const MonotonicClock& clock,
                FaultState* fault) {
  // However we leave, producers must see the queue closed, and a Shutdown still queued must not leave its
  // sender waiting: destroying its promise wakes it.
  struct CloseOnExit {
    WriterQueue& queue;
    ~CloseOnExit() {
      queue.close();
      queue.clear();
    }
  } close_on_exit{queue};

  WriterLoop loop(config, ops, clock);
  WriterQueue::Batch batch;
  if (fault != nullptr) {
    fault->state = &loop.state();
    fault->batch = &batch;
    fault->writer_tid.store(::gettid(), std::memory_order_seq_cst);
  }
  // A handler that saw the writer running may be about to use its state: it must outlive the handler's wait.
  struct EndOnExit {
    FaultState* fault;
    ~EndOnExit() {
      if (fault == nullptr) return;
      fault->writer.store(FaultState::kEnded, std::memory_order_seq_cst);
      if (fault->requested.load(std::memory_order_seq_cst)) park(*fault);
    }
  } end_on_exit{fault};

  // Capped so that the wait's deadline cannot overflow.
  const auto idle = std::chrono::milliseconds(std::clamp<std::uint64_t>(config.flush_interval_ms, 1, kMaxIdleMs));
  // A fault on this thread while the queue fills the batch must find the new records: rewriting the old ones is
  // the lesser harm.
  auto taking = [fault] {
    if (fault != nullptr) fault->batch_pos.store(0, std::memory_order_relaxed);
  };
  while (!loop.draining()) {
    at_boundary(fault);
    taking();
    switch (queue.pop_all(batch, loop.wait_for(idle))) {
      case WriterQueue::PopResult::Timeout:
        at_boundary(fault);
        loop.idle();
        continue;
      case WriterQueue::PopResult::Closed:
        loop.finish();
        return;
      case WriterQueue::PopResult::Ok:
        handle_batch(loop, batch, fault);
        break;
    }
  }
  for (taking(); queue.take_all_or_close(batch); taking()) handle_batch(loop, batch, fault);
  at_boundary(fault);
  loop.finish();
}

namespace {

void write_fully(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::int64_t monotonic_ms() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Creates the parents of `path` (NUL-terminated), ignoring failures, as the writer does on a first open.
void make_parents(const char* path, std::size_t len) noexcept {
  static char dir[4096];
  if (len >= sizeof dir) return;
  std::memcpy(dir, path, len + 1);
  for (std::size_t i = 1; i < len; ++i) {
    if (dir[i] != '/') continue;
    dir[i] = '\0';
    (void)::mkdir(dir, 0777);
    dir[i] = '/';
  }
}

}  // namespace

FaultWriter::FaultWriter(WriterQueue& queue, FaultState& fault) noexcept : queue_(queue), fault_(fault) {
  fault_.requested.store(true, std::memory_order_seq_cst);
  int state = fault_.writer.load(std::memory_order_seq_cst);
  // The writer stops at its next record boundary, within one record's write or one wait for records (at most
  // the flush interval). Past the bound it is stuck somewhere, holding nothing of ours: take over.
  if (fault_.writer_tid.load(std::memory_order_seq_cst) != ::gettid()) {
    const std::int64_t give_up = monotonic_ms() + 1000;
    while (state == FaultState::kRunning && monotonic_ms() < give_up) {
      const timespec ms{0, 1000000};
      ::nanosleep(&ms, nullptr);
      state = fault_.writer.load(std::memory_order_seq_cst);
    }
  }
  if (state != FaultState::kEnded) state_ = fault_.state;
}

void FaultWriter::write_pending() noexcept {
  if (state_ == nullptr) return;  // an ended writer wrote everything the queue handed it
  state_->take_buffers([](std::string_view, int fd, std::string_view bytes) { write_fully(fd, bytes); });
  auto write = [&](WriterMsg& msg) {
    if (const auto* w = std::get_if<WriterMsg::Write>(&msg.value)) write_line(w->path, w->line);
  };
  if (const auto* batch = fault_.batch) {
    for (std::size_t i = fault_.batch_pos.load(std::memory_order_relaxed); i < batch->size(); ++i) write((*batch)[i]);
  }
  queue_.visit_unconsumed(write);
}

int FaultWriter::fd_for(std::string_view path) noexcept {
  if (last_fd_ >= 0 && path == last_path_) return last_fd_;
  int fd = state_ != nullptr ? state_->fd_of(path) : -1;
  for (std::size_t i = 0; fd < 0 && i < opened_.size() && opened_[i].path != nullptr; ++i) {
    if (path == std::string_view(opened_[i].path, opened_[i].len)) fd = opened_[i].fd;
  }
  if (fd < 0) {
    // Paths come from std::string or from the caller's NUL-terminated buffer.
    fd = ::open(path.data(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      make_parents(path.data(), path.size());
      fd = ::open(path.data(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    }
    if (fd < 0) return -1;
    for (auto& o : opened_) {
      if (o.path == nullptr) {
        o = {path.data(), path.size(), fd};
        break;
      }
    }
  }
  last_path_ = path;
  last_fd_ = fd;
  return fd;
}

void FaultWriter::write_line(std::string_view path, std::string_view line) noexcept {
  if (const int fd = fd_for(path); fd >= 0) write_fully(fd, line);
}

}  // namespace vornlib_core::logger
