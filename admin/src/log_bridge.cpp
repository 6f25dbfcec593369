#include "log_bridge.hpp"

#include <spdlog/spdlog.h>

#include <signal.h>
#include <time.h>

#include <atomic>
#include <chrono>

#include "text.hpp"

namespace vorn::admin {

namespace lg = vornlib_core::logger;

VornLogLayer::VornLogLayer(std::string src, std::shared_ptr<lg::LogSink> logger)
    : src_(std::move(src)), logger_(std::move(logger)) {
  set_level(spdlog::level::trace);  // the logger's own level is the filter
}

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

void VornLogLayer::log(const spdlog::details::log_msg& msg) {
  lg::LogEntry entry;
  entry.src = src_;
  entry.level = level_code(msg.level);
  entry.message.assign(msg.payload.data(), msg.payload.size());
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  entry.ts = secs > 0 ? static_cast<std::uint32_t>(secs) : 0;
  entry.aux = 0;
  (void)logger_->log(std::move(entry));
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
  return *parse(kDefaultFilter);
}

spdlog::level::level_enum LevelFilter::level_for(std::string_view target) const {
  auto best = spdlog::level::off;
  std::ptrdiff_t best_len = -1;
  for (const auto& d : directives) {
    if (!target.starts_with(d.target)) continue;
    auto len = static_cast<std::ptrdiff_t>(d.target.size());
    if (len >= best_len) {
      best = d.level;
      best_len = len;
    }
  }
  return best;
}

void install_subscriber(std::shared_ptr<lg::LogSink> logger, const LevelFilter& filter) {
  auto layer = std::make_shared<VornLogLayer>(std::string(kLogTarget), std::move(logger));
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
      const lg::FaultLine last[] = {{kLogTarget, lg::kError, fatal_line(sig)}};
      logger->write_out_after_fault(last);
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
  auto facade = std::make_shared<spdlog::logger>(std::string(kLogTarget));
  facade->set_level(spdlog::level::off);
  spdlog::set_default_logger(std::move(facade));
}

}  // namespace vorn::admin
