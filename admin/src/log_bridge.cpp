/*
 * Parses a comma-separated level filter and routes spdlog events into the project's logger.
 * from_env() yields a filter, level_for() reduces it to one level for a target, and
 * install_subscriber() sets that level on the default spdlog logger, whose sink turns an event
 * into a LogEntry. Filtering thus happens before the sink runs, and the filter isn't consulted
 * again after installation.
 */
#include "log_bridge.hpp"

#include <spdlog/spdlog.h>

#include <chrono>

#include "text.hpp"

namespace vorn::admin {

namespace lg = vornlib_core::logger;

VornLogLayer::VornLogLayer(std::string src, std::shared_ptr<lg::LogSink> logger)
    : src_(std::move(src)), logger_(std::move(logger)) {
  set_level(spdlog::level::trace);  // the logger's own level is the filter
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

void VornLogLayer::log(const spdlog::details::log_msg& msg) {
  lg::LogEntry entry;
  entry.src = src_;
  entry.level = level_code(msg.level);
  entry.message.assign(msg.payload.data(), msg.payload.size());
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned value, so
  // it becomes 0.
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

void install_subscriber(std::shared_ptr<lg::LogSink> logger, const LevelFilter& filter) {
  auto layer = std::make_shared<VornLogLayer>(std::string(kLogTarget), std::move(logger));
  auto facade = std::make_shared<spdlog::logger>(std::string(kLogTarget), std::move(layer));
  facade->set_level(filter.level_for(kLogTarget));
  facade->flush_on(spdlog::level::off);
  spdlog::set_default_logger(std::move(facade));
}

void install_silent_default() {
  // Built without a sink, so an event would have nowhere to go even if the level were raised.
  auto facade = std::make_shared<spdlog::logger>(std::string(kLogTarget));
  facade->set_level(spdlog::level::off);
  spdlog::set_default_logger(std::move(facade));
}

}  // namespace vorn::admin
