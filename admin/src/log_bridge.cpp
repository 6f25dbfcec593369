#include "log_bridge.hpp"

#include <spdlog/spdlog.h>

#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "text.hpp"

namespace vorn::admin {

namespace lg = vornlib_core::logger;

namespace {
// Below the logger's own bucket (200 at once, 100 a second) with room to spare for everything else.
constexpr double kRepeatBurst = 150;
constexpr double kRepeatsPerSecond = 50;
}  // namespace

VornLogLayer::VornLogLayer(std::string src, std::shared_ptr<lg::LogSink> logger, Clock clock, Stats stats)
    : src_(std::move(src)), logger_(std::move(logger)), clock_(std::move(clock)), stats_(std::move(stats)) {
  set_level(spdlog::level::trace);  // the logger's own level is the filter
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  if (!stats_) {
    if (auto counted = std::dynamic_pointer_cast<lg::Logger>(logger_)) {
      stats_ = [counted = counted.get()] { return counted->stats(); };  // the layer holds the logger
    }
  }
  budget_ = kRepeatBurst;
  budget_at_ = clock_();
}

// Levels fold into four codes: trace and debug share 0, and the default branch gives err and
// critical 254.
std::uint8_t level_code(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return 0;
    case spdlog::level::info:
      return 10;
    case spdlog::level::warn:
      return 30;
    default:
      return 254;
  }
}

void VornLogLayer::lock() {
  for (int spins = 0; busy_.test_and_set(std::memory_order_acquire); ++spins) {
    if (spins % 64 == 63) std::this_thread::yield();
  }
}

bool VornLogLayer::try_lock() {
  for (int spins = 0; spins < 100000; ++spins) {
    if (!busy_.test_and_set(std::memory_order_acquire)) return true;
  }
  return false;
}

std::string VornLogLayer::summary_text(std::string_view text, std::uint64_t more) {
  // The count leads, so that the line never passes for one more of the text itself.
  std::string out = std::to_string(more) + " more in the last second: ";
  // The logger refuses what is longer than its limit: the text gives way to the count.
  out.append(text.substr(0, lg::kMaxMessageBytes - std::min<std::size_t>(out.size(), lg::kMaxMessageBytes)));
  return out;
}

void VornLogLayer::submit(std::uint8_t level, std::string message) {
  lg::LogEntry entry;
  entry.src = src_;
  entry.level = level;
  entry.message = std::move(message);
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  entry.ts = secs > 0 ? static_cast<std::uint32_t>(secs) : 0;
  entry.aux = 0;
  (void)logger_->log(std::move(entry));
}

void VornLogLayer::log(const spdlog::details::log_msg& msg) {
  const auto now = clock_();
  const std::uint8_t level = level_code(msg.level);
  const std::string_view text(msg.payload.data(), msg.payload.size());
  std::array<Summary, kRepeats> due;
  std::size_t n_due = 0;
  bool pass = true;
  lock();
  if (now > budget_at_) {
    budget_ = std::min(kRepeatBurst,
                       budget_ + kRepeatsPerSecond * std::chrono::duration<double>(now - budget_at_).count());
    budget_at_ = now;
  }
  Repeat* free_slot = nullptr;
  Repeat* match = nullptr;
  for (Repeat& r : repeats_) {
    if (r.used && r.until <= now) {
      if (r.more != 0) due[n_due++] = {summary_text(r.text, r.more), r.level};
      r.used = false;
      r.more = 0;
    }
    if (!r.used) {
      if (free_slot == nullptr) free_slot = &r;
    } else if (match == nullptr && r.level == level && r.text == text) {
      match = &r;
    }
  }
  if (match != nullptr) {
    pass = budget_ >= 1;
    if (pass) {
      budget_ -= 1;
    } else {
      ++match->more;
    }
  } else if (free_slot != nullptr) {
    // With every slot taken by a text repeating right now, a new text passes untracked.
    free_slot->used = true;
    free_slot->text.assign(text);
    free_slot->level = level;
    free_slot->until = now + std::chrono::seconds(1);
  }
  unlock();
  for (std::size_t i = 0; i < n_due; ++i) submit(due[i].level, std::move(due[i].text));
  if (pass) submit(level, std::string(text));
  report_refusals(now, false);
}

void VornLogLayer::flush() {
  std::array<Summary, kRepeats> due;
  std::size_t n_due = 0;
  lock();
  for (Repeat& r : repeats_) {
    if (r.used && r.more != 0) due[n_due++] = {summary_text(r.text, r.more), r.level};
    r.used = false;
    r.more = 0;
  }
  unlock();
  for (std::size_t i = 0; i < n_due; ++i) submit(due[i].level, std::move(due[i].text));
  report_refusals(clock_(), true);
}

void VornLogLayer::report_refusals(std::chrono::steady_clock::time_point now, bool force) {
  if (!stats_) return;
  const lg::LoggerStats s = stats_();
  const std::uint64_t full = s.dropped_debug + s.dropped_info;
  const std::uint64_t other = s.dropped_other + s.oversized;
  const std::uint64_t total = s.rate_limited + full + other;
  // The common case, nothing refused since the last line, takes no lock.
  if (total <= reported_.load(std::memory_order_relaxed)) return;
  lock();
  const std::uint64_t last = reported_.load(std::memory_order_relaxed);
  const bool due = total > last && (force || now >= next_report_);
  const std::uint64_t since = total - last;
  if (due) {
    reported_.store(total, std::memory_order_relaxed);
    next_report_ = now + std::chrono::seconds(1);
  }
  unlock();
  if (!due) return;
  // Figures since the start: the breakdown of the count shows which limit it was.
  submit(lg::kWarn, fmt::format("{} log records refused since the last such line (in all: {} over the rate limit, {} "
                                "with the queue full, {} other)",
                                since, s.rate_limited, full, other));
}

std::size_t VornLogLayer::fault_lines(std::span<lg::FaultLine> out) {
  static char texts[kRepeats][lg::kMaxMessageBytes];
  if (!try_lock()) return 0;  // held by the thread that faulted, or stuck: the counts are lost
  std::size_t n = 0;
  for (Repeat& r : repeats_) {
    if (!r.used || r.more == 0 || n == out.size()) continue;
    char digits[24];
    std::size_t d = 0;
    for (std::uint64_t v = r.more; v != 0 || d == 0; v /= 10) digits[d++] = static_cast<char>('0' + v % 10);
    constexpr std::string_view head = " more in the last second: ";
    char* at = texts[n];
    while (d != 0) *at++ = digits[--d];
    std::memcpy(at, head.data(), head.size());
    at += head.size();
    const std::size_t keep = std::min(r.text.size(), lg::kMaxMessageBytes - static_cast<std::size_t>(at - texts[n]));
    std::memcpy(at, r.text.data(), keep);
    at += keep;
    out[n] = {src_, r.level, std::string_view(texts[n], static_cast<std::size_t>(at - texts[n]))};
    ++n;
  }
  unlock();
  return n;
}

namespace {

std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
  struct Name {
    std::string_view name;
    spdlog::level::level_enum level;
  };
  static constexpr Name kNames[] = {
      {"trace", spdlog::level::trace},       {"debug", spdlog::level::debug},  {"info", spdlog::level::info},
      {"warn", spdlog::level::warn},         {"warning", spdlog::level::warn}, {"error", spdlog::level::err},
      {"critical", spdlog::level::critical}, {"off", spdlog::level::off},
  };
  for (const auto& n : kNames)
    if (iequals_ascii(n.name, s)) return n.level;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// One bad directive rejects the whole text. An empty one counts as bad, so "info," fails: after
// the comma the loop runs once more on empty text, and parse_level() has no empty name.
std::optional<LevelFilter> LevelFilter::parse(std::string_view text) {
  LevelFilter f;
  if (text.empty()) return std::nullopt;
  for (;;) {
    auto comma = text.find(',');
    std::string_view d = text.substr(0, comma);
    auto eq = d.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(d);
      if (!level) return std::nullopt;
      f.directives.push_back({"", *level});
    } else {
      std::string_view target = d.substr(0, eq);
      auto level = parse_level(d.substr(eq + 1));
      if (!valid_target(target) || !level) return std::nullopt;
      f.directives.push_back({std::string(target), *level});
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return f;
}

LevelFilter LevelFilter::from_env(const char* value) {
  if (value && valid_utf8(value))
    if (auto f = parse(value)) return *f;
  // The result is dereferenced unchecked, so kDefaultFilter must remain a text that parse()
  // accepts.
  return *parse(kDefaultFilter);
}

spdlog::level::level_enum LevelFilter::level_for(std::string_view target) const {
  auto best = spdlog::level::off;
  // Starting at -1 lets an empty target, length 0, match. With "warn,vorn_browser_admin=debug" and
  // target vorn_browser_admin, warn is taken at length 0, then debug at length 18.
  std::ptrdiff_t best_len = -1;
  for (const auto& d : directives) {
    if (!target.starts_with(d.target)) continue;
    auto len = static_cast<std::ptrdiff_t>(d.target.size());
    // On equal length the later directive wins: "info,debug" gives debug.
    if (len >= best_len) {
      best = d.level;
      best_len = len;
    }
  }
  return best;
}

namespace {
std::atomic<VornLogLayer*> g_layer{nullptr};
}  // namespace

void install_subscriber(std::shared_ptr<lg::LogSink> logger, const LevelFilter& filter) {
  auto layer = std::make_shared<VornLogLayer>(std::string(kLogTarget), std::move(logger));
  // Kept until the process has gone: the fatal signal handler may read it at any moment.
  static auto* keep = new std::shared_ptr<VornLogLayer>();
  g_layer.store(layer.get());
  *keep = layer;
  auto facade = std::make_shared<spdlog::logger>(std::string(kLogTarget), std::move(layer));
  facade->set_level(filter.level_for(kLogTarget));
  facade->flush_on(spdlog::level::off);
  spdlog::set_default_logger(std::move(facade));
}

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

std::atomic<lg::Logger*> g_fatal_logger{nullptr};
std::atomic<bool> g_fatal_entered{false};

const char* fatal_line(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "Fatal signal SIGSEGV";
    case SIGBUS:
      return "Fatal signal SIGBUS";
    case SIGFPE:
      return "Fatal signal SIGFPE";
    case SIGILL:
      return "Fatal signal SIGILL";
    default:
      return "Fatal signal SIGABRT";
  }
}

// Only async-signal-safe calls from here on; the logger's fault path is written to be one.
void on_fatal_signal(int sig, siginfo_t*, void*) {
  if (!g_fatal_entered.exchange(true)) {
    if (lg::Logger* logger = g_fatal_logger.load()) {
      // The repeats counted and not yet written first, then the signal.
      std::array<lg::FaultLine, 17> last{};
      std::size_t n = 0;
      if (VornLogLayer* layer = g_layer.load()) n = layer->fault_lines(std::span(last).first(last.size() - 1));
      last[n++] = {kLogTarget, lg::kError, fatal_line(sig)};
      logger->write_out_after_fault(std::span(last).first(n));
    }
  } else {
    // Another thread is writing the log out and will end the process; if it is stuck, this one ends it.
    const timespec wait{5, 0};
    ::nanosleep(&wait, nullptr);
  }
  // The default disposition and the signal once more: pending while this handler runs, it ends the process as
  // soon as the handler returns, and a fault of the instruction itself would also recur.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

}  // namespace

void install_fatal_signal_handlers(std::shared_ptr<lg::Logger> logger) {
  // Never released: a fault may come at any moment until the process has gone, static destruction included.
  static auto* keep = new std::shared_ptr<lg::Logger>();
  *keep = logger;
  g_fatal_logger.store(logger.get());
  struct sigaction sa {};
  sa.sa_sigaction = on_fatal_signal;
  sa.sa_flags = SA_SIGINFO;
  ::sigemptyset(&sa.sa_mask);
  // A second fault while the log is written out ends the process at once: a blocked fault cannot be held.
  for (int sig : kFatalSignals) ::sigaddset(&sa.sa_mask, sig);
  for (int sig : kFatalSignals) ::sigaction(sig, &sa, nullptr);
}

void install_silent_default() {
  // Built without a sink, so an event would have nowhere to go even if the level were raised.
  auto facade = std::make_shared<spdlog::logger>(std::string(kLogTarget));
  facade->set_level(spdlog::level::off);
  spdlog::set_default_logger(std::move(facade));
}

}  // namespace vorn::admin
