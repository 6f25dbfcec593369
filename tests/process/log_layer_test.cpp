// The bridge's folding of repeats and its line about refused records, on a hand-moved clock.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <mutex>

#include "log_bridge.hpp"

namespace vorn::admin {
namespace {

namespace lg = vornlib_core::logger;

struct RecordingSink : lg::LogSink {
  std::mutex m;
  std::vector<std::pair<std::uint8_t, std::string>> lines;
  std::expected<void, lg::LoggerError> log(lg::LogEntry e) override {
    std::lock_guard g(m);
    lines.emplace_back(e.level, std::move(e.message));
    return {};
  }
  void shutdown() override {}
};

class LogLayerTest : public ::testing::Test {
 protected:
  void event(spdlog::level::level_enum level, std::string_view text) {
    spdlog::details::log_msg msg("vorn_browser_admin", level, text);
    layer_.log(msg);
  }
  std::size_t count(std::uint8_t level, const std::string& text) const {
    return static_cast<std::size_t>(std::count(sink_->lines.begin(), sink_->lines.end(), std::pair{level, text}));
  }

  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  lg::LoggerStats stats_{};
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  VornLogLayer layer_{"vorn_browser_admin", sink_, [this] { return now_; }, [this] { return stats_; }};
};

TEST_F(LogLayerTest, RepeatsPassWhileTheirBudgetLastsThenAreCounted) {
  const std::string e = "UI connection error: HTTP/2 is not supported";
  for (int i = 0; i < 1000; ++i) event(spdlog::level::debug, e);
  event(spdlog::level::warn, e);  // another level is another text
  event(spdlog::level::info, "Received SIGTERM, shutting down UI...");
  EXPECT_EQ(count(0, e), 151u);  // the first and a burst of 150 repeats
  EXPECT_EQ(count(30, e), 1u);
  EXPECT_EQ(count(10, "Received SIGTERM, shutting down UI..."), 1u);

  // The second is over: its count comes before the next event, which starts a second of its own.
  now_ += std::chrono::seconds(1);
  for (int i = 0; i < 100; ++i) event(spdlog::level::debug, e);
  EXPECT_EQ(count(0, "849 more in the last second: " + e), 1u);
  EXPECT_EQ(count(0, e), 151u + 1 + 50);  // the refill of one second
  layer_.flush();  // at the stop: what is still counted
  EXPECT_EQ(count(0, "49 more in the last second: " + e), 1u);
}

TEST_F(LogLayerTest, RefusedRecordsAreReportedOnceASecondWithTheCountSinceTheLast) {
  event(spdlog::level::info, "a");
  stats_.rate_limited = 5;
  stats_.dropped_debug = 2;
  event(spdlog::level::info, "b");
  stats_.rate_limited = 9;
  event(spdlog::level::info, "c");  // within the second of the last report: not yet
  now_ += std::chrono::seconds(1);
  event(spdlog::level::info, "d");
  layer_.flush();  // nothing new since
  const auto line = [](int since, int rate, int full) {
    return std::to_string(since) + " log records refused since the last such line (in all: " + std::to_string(rate) +
           " over the rate limit, " + std::to_string(full) + " with the queue full, 0 other)";
  };
  const std::vector<std::pair<std::uint8_t, std::string>> want = {
      {10, "a"}, {10, "b"}, {30, line(7, 5, 2)}, {10, "c"}, {10, "d"}, {30, line(4, 9, 2)}};
  EXPECT_EQ(sink_->lines, want);
}

}  // namespace
}  // namespace vorn::admin
