#include <gtest/gtest.h>

#include "logger/sink.hpp"
#include "test_support.hpp"

namespace vornlib_core::logger {
namespace {

using testing::FakeClock;
using testing::kMarch7;
using testing::TempDir;

class RateLimitTest : public ::testing::Test {
 protected:
  void start(LoggerConfig config) {
    config.log_dir = dir_.path();
    logger_ = Logger::with_overflow(config, OverflowPolicy::DropNewest, clock_).value();
  }
  std::expected<void, LoggerError> log(const std::string& src) {
    return logger_->log(LogEntry{src, kInfo, "m", {}, 0, 0});
  }
  // How many of `n` records from `src` pass, at the current second.
  int accepted(const std::string& src, int n) {
    int ok = 0;
    for (int i = 0; i < n; ++i) ok += log(src).has_value() ? 1 : 0;
    return ok;
  }

  TempDir dir_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(kMarch7);
  std::shared_ptr<Logger> logger_;
};

TEST_F(RateLimitTest, BurstThenOneRefillPerSecondWithoutBlocking) {
  start(LoggerConfig{});
  EXPECT_EQ(accepted("s", 200), 200);
  const auto refused = log("s");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "log source 's' rate-limited (retry after 1s)");

  // 100 tokens per second; a run of refusals never reaches three seconds because each new second's
  // first record is accepted again.
  for (int second = 1; second <= 4; ++second) {
    SCOPED_TRACE(second);
    clock_->advance(1);
    EXPECT_EQ(accepted("s", 150), 100);
  }
  // The bucket is capped at the burst.
  clock_->advance(10);
  EXPECT_EQ(accepted("s", 300), 200);
  EXPECT_EQ(logger_->stats().rate_limited, 1u + 4 * 50 + 100);
}

TEST_F(RateLimitTest, StandingClockAddsNothing) {
  start(LoggerConfig{});
  EXPECT_EQ(accepted("s", 250), 200);
  clock_->set(kMarch7 - 5);  // the wall clock went back
  EXPECT_EQ(accepted("s", 10), 0);
}

TEST_F(RateLimitTest, FirstRefusalBlocksWhenBlockAfterIsOne) {
  LoggerConfig config;
  config.block_after_secs = 1;
  config.block_secs = 30;
  start(config);
  EXPECT_EQ(accepted("s", 200), 200);
  EXPECT_EQ(log("s").error().message(), "log source 's' rate-limited (retry after 30s)");

  clock_->advance(29);  // still blocked, though refills would have filled the bucket by now
  const auto blocked = log("s");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().retry_after_secs(), 1u);
  EXPECT_TRUE(log("other").has_value());  // blocking is per source

  clock_->advance(1);  // the block is over and the bucket starts full
  EXPECT_EQ(accepted("s", 201), 200);
}

TEST_F(RateLimitTest, ClampedZeroSettingsStillWork) {
  LoggerConfig config;
  config.rate_limit_burst = 0;  // counts as 1
  config.block_after_secs = 0;  // counts as 1
  config.block_secs = 0;        // counts as 1
  start(config);
  EXPECT_EQ(accepted("s", 3), 1);
  clock_->advance(1);
  EXPECT_EQ(accepted("s", 3), 1);
}

TEST_F(RateLimitTest, NewSourceBeyondLimitEvictsLeastRecentlySeen) {
  start(LoggerConfig{});  // tracks 4096 sources
  EXPECT_EQ(accepted("old", 200), 200);
  clock_->advance(1);
  for (int i = 0; i < 4095; ++i) ASSERT_TRUE(log(std::to_string(i)).has_value());
  // The 4097th source pushes out "old", the only one last seen a second ago ...
  ASSERT_TRUE(log("newcomer").has_value());
  // ... so "old" comes back with a full bucket instead of one second's refill of 100.
  EXPECT_EQ(accepted("old", 201), 200);
}

TEST_F(RateLimitTest, OffWhenRateAbsentOrZero) {
  struct Row {
    const char* name;
    std::optional<std::uint32_t> rate;
  };
  for (const auto& row : std::vector<Row>{{"Absent", std::nullopt}, {"Zero", 0}}) {
    SCOPED_TRACE(row.name);
    LoggerConfig config;
    config.rate_limit_per_sec = row.rate;
    start(config);
    EXPECT_EQ(accepted("s", 1000), 1000);
    EXPECT_EQ(logger_->stats().rate_limited, 0u);
    logger_->shutdown();
  }
}

}  // namespace
}  // namespace vornlib_core::logger
