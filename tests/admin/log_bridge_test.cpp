/*
 * These tests cover both halves of the log bridge: parsing a directive string into a level per
 * target, and turning spdlog calls into entries handed to a sink. RecordingSink keeps the entries
 * for inspection. Installing a subscriber changes the default logger of the whole process, so each
 * test that does so ends its logging with install_silent_default before it reads the entries.
 */
#include "log_bridge.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <mutex>

namespace vorn::admin {
namespace {

namespace lg = vornlib_core::logger;
using L = spdlog::level::level_enum;

// A bare level applies to every target, while a named one applies to targets that begin with its
// name, so "vorn" reaches vorn_browser_admin. The most specific match decides, whatever the order.
// With no match the level is off. Level names ignore case, target names do not.
TEST(LogBridgeTest, LevelFilterDirectives) {
  struct Row {
    const char* value;
    L want;  // effective level for vorn_browser_admin
  };
  const std::vector<Row> rows = {
      {"debug", L::debug},
      {"vorn_browser_admin=debug", L::debug},
      {"vorn=trace", L::trace},
      {"warn,vorn_browser_admin=debug", L::debug},
      {"vorn_browser_admin=debug,vorn=error", L::debug},  // the longer target wins
      {"other=debug", L::off},
      {"vorn_browser_admin=off", L::off},
      {"VORN_BROWSER_ADMIN=debug", L::off},
      {"vorn_browser_admin=WARN", L::warn},
      {"error", L::err},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value);
    auto f = LevelFilter::parse(r.value);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->level_for(kLogTarget), r.want);
  }
}

// One unusable directive discards the entire string: "debug," yields info for the own target, not
// debug.
TEST(LogBridgeTest, UnusableFilterFallsBackToOwnInfo) {
  for (const char* bad :
       {static_cast<const char*>(nullptr), "", "verbose", "vorn_browser_admin=loud", "debug,", ",debug", "=debug",
        "a b=debug", "vorn_browser_admin=debug,nonsense", "debug\xff", " debug"}) {
    SCOPED_TRACE(bad ? bad : "<unset>");
    auto f = LevelFilter::from_env(bad);
    ASSERT_EQ(f.directives.size(), 1u);
    EXPECT_EQ(f.directives[0].target, "vorn_browser_admin");
    EXPECT_EQ(f.level_for(kLogTarget), L::info);
    EXPECT_EQ(f.level_for("other"), L::off);
  }
}

// Stores each entry under a lock, so logging from several threads would not corrupt the vector.
struct RecordingSink : lg::LogSink {
  std::mutex m;
  std::vector<lg::LogEntry> entries;
  std::expected<void, lg::LoggerError> log(lg::LogEntry e) override {
    std::lock_guard g(m);
    entries.push_back(std::move(e));
    return {};
  }
  void shutdown() override {}
};

TEST(LogBridgeTest, EventsBecomeEntries) {
  auto sink = std::make_shared<RecordingSink>();
  install_subscriber(sink, *LevelFilter::parse("vorn_browser_admin=trace"));
  // Taken before the first event, as a lower bound for every timestamp.
  auto before = static_cast<std::uint32_t>(std::time(nullptr));
  spdlog::trace("t");
  spdlog::debug("d {}", 1);
  spdlog::info("UI server listening on unix:{}", "/s");
  spdlog::warn("w");
  spdlog::error("e");
  spdlog::critical("c");
  spdlog::info("");
  install_silent_default();
  ASSERT_EQ(sink->entries.size(), 7u);
  // The scale is coarser than spdlog's: trace and debug both become 0, error and critical both
  // 254. An empty message still produces an entry.
  const std::vector<std::pair<std::uint8_t, std::string>> want = {
      {0, "t"}, {0, "d 1"}, {10, "UI server listening on unix:/s"}, {30, "w"}, {254, "e"}, {254, "c"}, {10, ""}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& e = sink->entries[i];
    EXPECT_EQ(e.src, "vorn_browser_admin");
    EXPECT_EQ(e.level, want[i].first);
    EXPECT_EQ(e.message, want[i].second);
    EXPECT_TRUE(e.tags.empty());
    EXPECT_EQ(e.aux, 0u);
    EXPECT_GE(e.ts, before);
  }
}

TEST(LogBridgeTest, DefaultFilterDropsDebug) {
  auto sink = std::make_shared<RecordingSink>();
  // A null pointer stands for an unset variable and selects info.
  install_subscriber(sink, LevelFilter::from_env(nullptr));
  spdlog::debug("hidden");
  spdlog::info("shown");
  install_silent_default();
  ASSERT_EQ(sink->entries.size(), 1u);
  EXPECT_EQ(sink->entries[0].message, "shown");
}

}  // namespace
}  // namespace vorn::admin
