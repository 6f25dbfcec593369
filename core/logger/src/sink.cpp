#include "logger/sink.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>

#include "clock.hpp"
#include "writer.hpp"

namespace vornlib_core::logger {

namespace {

struct MonthDay {
  unsigned month;
  unsigned day;
};

// Gregorian month and day of a day count since 1970-01-01 (H. Hinnant's civil_from_days). gmtime_r would
// take glibc's time-zone lock on every record.
MonthDay month_day(std::uint64_t days) {
  const std::uint64_t z = days + 719468;
  const std::uint64_t era = z / 146097;
  const std::uint64_t doe = z - era * 146097;
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {month, day};
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

namespace {

// The path of the source this thread logged to last: consecutive records mostly share a source, and its path
// changes once a day. Aligned and so sized to whole lines of its own: sharing one cost a fifth of a producer's time.
struct alignas(128) PathCache {
  std::uint64_t logger = 0;
  std::uint64_t day = 0;
  std::string src;
  std::string path;
};
thread_local PathCache t_path;

std::uint64_t next_logger_id() {
  static std::atomic<std::uint64_t> id{1};
  return id.fetch_add(1, std::memory_order_relaxed);
}

std::expected<void, LoggerError> path_into(std::string& path, std::string_view log_dir, std::string_view src,
                                           std::uint64_t now_secs) {
  // Any empty part or any slash makes the name invalid, however many parts it has.
  const bool bad = src.empty() || src.front() == '.' || src.back() == '.' || src.find("..") != std::string_view::npos ||
                   std::memchr(src.data(), '/', src.size()) || std::memchr(src.data(), '\\', src.size());
  if (bad) return std::unexpected(LoggerError::invalid_src(std::string(src)));
  const auto parts = static_cast<std::uint64_t>(std::count(src.begin(), src.end(), '.')) + 1;
  if (parts > 3) return std::unexpected(LoggerError::src_too_deep(std::string(src), parts));

  const MonthDay date = month_day(now_secs / 86400);
  const bool separator = !log_dir.empty() && log_dir.back() != '/';
  const std::size_t len = log_dir.size() + (separator ? 1 : 0) + src.size() + sizeof("/MM-DD.log") - 1;
  path.resize_and_overwrite(len, [&](char* const begin, std::size_t) {
    char* out = begin;
    std::memcpy(out, log_dir.data(), log_dir.size());
    out += log_dir.size();
    if (separator) *out++ = '/';
    for (const char c : src) *out++ = c == '.' ? '/' : c;
    const char name[] = {'/',
                         static_cast<char>('0' + date.month / 10),
                         static_cast<char>('0' + date.month % 10),
                         '-',
                         static_cast<char>('0' + date.day / 10),
                         static_cast<char>('0' + date.day % 10),
                         '.',
                         'l',
                         'o',
                         'g'};
    std::memcpy(out, name, sizeof name);
    out += sizeof name;
    return static_cast<std::size_t>(out - begin);
  });
  return {};
}

}  // namespace

std::expected<std::string, LoggerError> derive_log_path(std::string_view log_dir, std::string_view src,
                                                        std::uint64_t now_secs) {
  std::string path;
  if (auto r = path_into(path, log_dir, src, now_secs); !r) return std::unexpected(std::move(r.error()));
  return path;
}

std::expected<std::shared_ptr<Logger>, LoggerError> Logger::create(LoggerConfig config) {
  return with_overflow(std::move(config), OverflowPolicy::DropNewest);
}

std::expected<std::shared_ptr<Logger>, LoggerError> Logger::with_overflow(LoggerConfig config, OverflowPolicy policy,
                                                                          std::shared_ptr<const Clock> clock) {
  if (!clock) clock = system_clock();
  try {
    auto queue = std::make_shared<WriterQueue>(config.channel_capacity);
    auto fault = std::make_shared<FaultState>();
    std::shared_ptr<Logger> logger(new Logger(config, policy, std::move(clock), queue, fault));
    try {
      std::thread writer([queue, config, fault] {
        try {
          run_writer(*queue, config, posix_file_ops(), steady_clock(), fault.get());
        } catch (...) {
          // run_writer has closed the queue on its way out; nothing may escape a thread body.
        }
      });
      // Named from here rather than from inside, so the name is in place once creation returns.
      ::pthread_setname_np(writer.native_handle(), "vorn-logger");
      std::lock_guard lock(logger->thread_mutex_);
      logger->writer_thread_ = std::move(writer);
    } catch (const std::system_error& e) {
      // No writer: make the handle inert so that its destructor does not wait for one.
      logger->shut_down_.store(true);
      logger->sender_open_.store(false);
      queue->close();
      return std::unexpected(LoggerError::io(e.code()));
    }
    return logger;
  } catch (const std::bad_alloc&) {
    return std::unexpected(LoggerError::io(std::make_error_code(std::errc::not_enough_memory)));
  }
}

Logger::Logger(const LoggerConfig& config, OverflowPolicy policy, std::shared_ptr<const Clock> clock,
               std::shared_ptr<WriterQueue> queue, std::shared_ptr<FaultState> fault)
    : config_(config),
      log_dir_(config.log_dir.native()),
      overflow_(policy),
      clock_(std::move(clock)),
      refill_rate_(config.rate_limit_per_sec ? static_cast<double>(*config.rate_limit_per_sec) : 0.0),
      rate_limit_enabled_(config.rate_limit_per_sec.value_or(0) != 0),
      rate_limit_burst_(std::max<std::uint32_t>(config.rate_limit_burst, 1)),
      block_after_secs_(std::max<std::uint32_t>(config.block_after_secs, 1)),
      block_secs_(std::max<std::uint32_t>(config.block_secs, 1)),
      max_tracked_sources_(std::max<std::uint64_t>(config.max_tracked_sources, 1)),
      id_(next_logger_id()),
      queue_(std::move(queue)),
      fault_(std::move(fault)) {}

Logger::~Logger() { shutdown(); }

std::expected<void, LoggerError> Logger::log(LogEntry entry) {
  try {
    return log_unchecked(entry);
  } catch (const std::bad_alloc&) {
    dropped_other_.fetch_add(1, std::memory_order_relaxed);
    return std::unexpected(LoggerError::io(std::make_error_code(std::errc::not_enough_memory)));
  }
}

std::expected<void, LoggerError> Logger::log_unchecked(LogEntry& entry) {
  if (shut_down_.load(std::memory_order_acquire)) {
    dropped_other_.fetch_add(1, std::memory_order_relaxed);
    return std::unexpected(LoggerError::already_shutdown());
  }
  if (entry.message.size() > kMaxMessageBytes) {
    oversized_.fetch_add(1, std::memory_order_relaxed);
    return std::unexpected(LoggerError::message_too_large(entry.message.size(), kMaxMessageBytes));
  }
  // One reading serves the rate check, the file's date and a missing timestamp.
  const std::uint64_t now = clock_->now_secs();
  if (rate_limit_enabled_) {
    if (auto retry_after = rate_check(entry.src, now)) {
      rate_limited_.fetch_add(1, std::memory_order_relaxed);
      return std::unexpected(LoggerError::rate_limited(std::move(entry.src), *retry_after));
    }
  }
  const auto path = path_for(entry.src, now);
  if (!path) {
    dropped_other_.fetch_add(1, std::memory_order_relaxed);
    return std::unexpected(path.error());
  }

  if (!sender_open_.load(std::memory_order_acquire)) {
    dropped_other_.fetch_add(1, std::memory_order_relaxed);
    return std::unexpected(LoggerError::already_shutdown());
  }
  // Straight into the slot: a spent one keeps the storage of its strings, so nothing is allocated once warm.
  auto fill = [&](WriterMsg& slot) {
    auto* write = std::get_if<WriterMsg::Write>(&slot.value);
    if (write == nullptr) write = &slot.value.emplace<WriterMsg::Write>();
    // Compared before it is copied: a slot mostly comes back with the same path, and a line that is only read
    // need not travel back from the writer's cache.
    if (write->path != **path) write->path = **path;
    format_line_into(write->line, entry, now);
  };
  const auto result = overflow_ == OverflowPolicy::Block ? queue_->push_with(fill) : queue_->try_push_with(fill);
  switch (result) {
    case WriterQueue::PushResult::Ok:
      return {};
    case WriterQueue::PushResult::Full:
      (entry.level == kDebug  ? dropped_debug_
       : entry.level == kInfo ? dropped_info_
                              : dropped_other_)
          .fetch_add(1, std::memory_order_relaxed);
      return {};
    case WriterQueue::PushResult::Closed:
      break;
  }
  dropped_other_.fetch_add(1, std::memory_order_relaxed);
  return std::unexpected(LoggerError::channel_closed());
}

std::expected<const std::string*, LoggerError> Logger::path_for(const std::string& src, std::uint64_t now) {
  PathCache& cache = t_path;
  const std::uint64_t day = now / 86400;
  if (cache.logger != id_ || cache.day != day || cache.src != src) {
    cache.logger = 0;
    if (auto r = path_into(cache.path, log_dir_, src, now); !r) return std::unexpected(std::move(r.error()));
    cache.src = src;
    cache.day = day;
    cache.logger = id_;
  }
  return &cache.path;
}

std::optional<std::uint32_t> Logger::rate_check(const std::string& src, std::uint64_t now) {
  std::lock_guard lock(rate_mutex_);
  auto it = rate_states_.find(src);
  if (it == rate_states_.end()) {
    if (rate_states_.size() >= max_tracked_sources_) {
      auto oldest = std::min_element(rate_states_.begin(), rate_states_.end(), [](const auto& a, const auto& b) {
        return a.second.last_seen < b.second.last_seen;
      });
      rate_states_.erase(oldest);
    }
    it = rate_states_.emplace(src, RateState{std::nullopt, static_cast<double>(rate_limit_burst_), now, now, 0}).first;
  }
  RateState& st = it->second;
  st.last_seen = now;

  if (st.blocked_until > now) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(st.blocked_until - now, UINT32_MAX));
  }
  if (st.blocked_until != 0) {
    // The block has just ended: start over with a full bucket.
    st = RateState{std::nullopt, static_cast<double>(rate_limit_burst_), now, now, 0};
  } else if (now > st.last_refill) {
    st.tokens = std::min(st.tokens + refill_rate_ * static_cast<double>(now - st.last_refill),
                         static_cast<double>(rate_limit_burst_));
    st.last_refill = now;
  }

  if (st.tokens >= 1.0) {
    st.tokens -= 1.0;
    st.streak_start.reset();
    return std::nullopt;
  }
  if (!st.streak_start) st.streak_start = now;
  const std::uint64_t run = (now > *st.streak_start ? now - *st.streak_start : 0) + 1;
  if (run >= block_after_secs_) {
    st.blocked_until = saturating_add(now, block_secs_);
    st.tokens = 0;
    st.streak_start.reset();
    return block_secs_;
  }
  // Tokens come back in whole seconds, at least one per second while rate limiting is on.
  return 1;
}

void Logger::shutdown() {
  bool expected = false;
  if (!shut_down_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;

  if (sender_open_.exchange(false, std::memory_order_acq_rel)) {
    std::promise<void> ack;
    auto acked = ack.get_future();
    // Waits for room whatever the policy: everything queued before this message gets written.
    if (queue_->push(WriterMsg{WriterMsg::Shutdown{std::move(ack)}}) == WriterQueue::PushResult::Ok) {
      acked.wait();
    }
  }

  std::thread writer;
  {
    std::lock_guard lock(thread_mutex_);
    writer = std::move(writer_thread_);
  }
  if (writer.joinable() && writer.get_id() != std::this_thread::get_id()) writer.join();
  // Joining ourselves is impossible; letting the handle go would terminate the process.
  if (writer.joinable()) writer.detach();
}

namespace {

// Fixed-size output for the fault path, where nothing may be allocated; whatever does not fit is cut.
struct FixedOut {
  char* at;
  char* end;
  void put(char c) {
    if (at < end) *at++ = c;
  }
  void put(std::string_view s) {
    for (char c : s) put(c);
  }
  void put_number(std::uint64_t v) {
    char digits[20];
    int n = 0;
    do digits[n++] = static_cast<char>('0' + v % 10);
    while ((v /= 10) != 0);
    while (n > 0) put(digits[--n]);
  }
};

}  // namespace

void Logger::write_out_after_fault(std::span<const FaultLine> last) noexcept {
  FaultWriter out(*queue_, *fault_);
  out.write_pending();
  // One region per line: the writer remembers the paths it opened by where they lie.
  constexpr std::size_t kMaxLines = 32;
  constexpr std::size_t kPathBytes = 4096;
  constexpr std::size_t kLineBytes = 4 * kMaxMessageBytes + 64;  // every byte may become "[BR]"
  static char paths[kMaxLines][kPathBytes];
  static char lines[kMaxLines][kLineBytes];
  const std::uint64_t now = clock_->now_secs();
  for (std::size_t i = 0; i < last.size() && i < kMaxLines; ++i) {
    const FaultLine& l = last[i];
    // The same checks as a record's: a name that would not pass gets no line.
    const std::string_view src = l.src;
    if (src.empty() || src.front() == '.' || src.back() == '.' || src.find("..") != std::string_view::npos ||
        src.find_first_of("/\\") != std::string_view::npos || std::count(src.begin(), src.end(), '.') > 2)
      continue;
    FixedOut path{paths[i], paths[i] + kPathBytes - 1};
    path.put(log_dir_);
    if (!log_dir_.empty() && log_dir_.back() != '/') path.put('/');
    for (char c : src) path.put(c == '.' ? '/' : c);
    const MonthDay date = month_day(now / 86400);
    const char name[] = {'/', static_cast<char>('0' + date.month / 10), static_cast<char>('0' + date.month % 10), '-',
                         static_cast<char>('0' + date.day / 10), static_cast<char>('0' + date.day % 10), '.', 'l', 'o',
                         'g'};
    path.put(std::string_view(name, sizeof name));
    if (path.at == path.end) continue;  // too long to name the file
    *path.at = '\0';

    FixedOut line{lines[i], lines[i] + kLineBytes - 1};
    line.put_number(now & 0xffffffffu);
    line.put("\t0\t");
    line.put_number(l.level);
    line.put("\t-\t");
    const std::string_view msg = l.message.substr(0, kMaxMessageBytes);
    for (std::size_t j = 0; j < msg.size(); ++j) {
      const char c = msg[j];
      if (c == '\t') {
        line.put(' ');
      } else if (c == '\r' || c == '\n') {
        if (c == '\r' && j + 1 < msg.size() && msg[j + 1] == '\n') ++j;
        line.put("[BR]");
      } else {
        line.put(c);
      }
    }
    line.put('\n');
    out.write_line(std::string_view(paths[i], static_cast<std::size_t>(path.at - paths[i])),
                   std::string_view(lines[i], static_cast<std::size_t>(line.at - lines[i])));
  }
}

LoggerStats Logger::stats() const {
  return {dropped_debug_.load(std::memory_order_relaxed), dropped_info_.load(std::memory_order_relaxed),
          dropped_other_.load(std::memory_order_relaxed), rate_limited_.load(std::memory_order_relaxed),
          oversized_.load(std::memory_order_relaxed)};
}

}  // namespace vornlib_core::logger
