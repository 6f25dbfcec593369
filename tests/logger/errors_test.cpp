/*
 * Checks what a caller can read from a LoggerError: its kind, message text, debug form and
 * underlying system error. It also checks how the default log directory is chosen, first through
 * log_dir_for, which gets its inputs as arguments, then through a LoggerConfig built while HOME is
 * changed. The table tests loop over rows, and SCOPED_TRACE adds the row's name to a failure.
 */
#include "logger/errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "logger/config.hpp"

namespace vornlib_core::logger {
namespace {

TEST(LoggerErrorTest, DisplayTexts) {
  struct Row {
    const char* name;
    LoggerError error;
    LoggerError::Kind kind;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"InvalidSrc", LoggerError::invalid_src("a..b"), LoggerError::Kind::InvalidSrc, "invalid log src 'a..b'"},
      {"SrcTooDeep", LoggerError::src_too_deep("a.b.c.d", 4), LoggerError::Kind::SrcTooDeep,
       "log src 'a.b.c.d' has 4 parts, max is 3"},
      {"ChannelClosed", LoggerError::channel_closed(), LoggerError::Kind::ChannelClosed, "logger channel closed"},
      {"AlreadyShutdown", LoggerError::already_shutdown(), LoggerError::Kind::AlreadyShutdown,
       "logger already shut down"},
      {"MessageTooLarge", LoggerError::message_too_large(5000, 2048), LoggerError::Kind::MessageTooLarge,
       "log message too large: 5000 bytes (max 2048)"},
      {"RateLimited", LoggerError::rate_limited("x", 30), LoggerError::Kind::RateLimited,
       "log source 'x' rate-limited (retry after 30s)"},
      {"Io", LoggerError::io(std::error_code(ENOENT, std::system_category())), LoggerError::Kind::Io,
       "logger I/O error: No such file or directory (os error 2)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.error.kind(), row.kind);
    EXPECT_EQ(row.error.message(), row.text);
    // Only an I/O error has an underlying cause.
    if (row.kind == LoggerError::Kind::Io) {
      // ASSERT rather than EXPECT, since the next line dereferences cause() and a null one has to
      // end the test here.
      ASSERT_NE(row.error.cause(), nullptr);
      EXPECT_EQ(row.error.cause()->value(), ENOENT);
    } else {
      EXPECT_EQ(row.error.cause(), nullptr);
    }
  }
}

TEST(LoggerErrorTest, DebugFormNamesVariantAndFields) {
  EXPECT_EQ(LoggerError::src_too_deep("a.b.c.d", 4).debug_string(), "SrcTooDeep { src: \"a.b.c.d\", parts: 4 }");
  EXPECT_EQ(LoggerError::invalid_src("a/b").debug_string(), "InvalidSrc(\"a/b\")");
}

TEST(LoggerConfigTest, LogDirChoice) {
  struct Row {
    const char* name;
    const char* home_env;
    const char* user_db_home;
    const char* expected;
  };
  // An empty string counts as unset: an empty HOME moves on to the user database's directory, and
  // an empty one there moves on to /tmp.
  const std::vector<Row> rows = {
      {"HomeSet", "/home/a", "/home/db", "/home/a/vorn/var/logs"},
      {"HomeEmptyUsesUserDb", "", "/home/db", "/home/db/vorn/var/logs"},
      {"HomeUnsetUsesUserDb", nullptr, "/home/db", "/home/db/vorn/var/logs"},
      {"NothingUsesTmp", "", "", "/tmp/vorn/var/logs"},
      {"NothingAtAllUsesTmp", nullptr, nullptr, "/tmp/vorn/var/logs"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(log_dir_for(row.home_env, row.user_db_home), std::filesystem::path(row.expected));
  }
}

TEST(LoggerConfigTest, DefaultLogDirFollowsHome) {
  const char* saved = std::getenv("HOME");
  // Copied before setenv runs, because getenv points into the environment and the text there may
  // change. The pointer is later tested only for null, which tells an unset HOME from an empty
  // one.
  const std::string saved_home = saved ? saved : "";
  ::setenv("HOME", "/home/a", 1);
  // The directory is fixed during construction, so HOME can be put back before the check below.
  const LoggerConfig config;
  if (saved) {
    ::setenv("HOME", saved_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  EXPECT_EQ(config.log_dir, std::filesystem::path("/home/a/vorn/var/logs"));
}

}  // namespace
}  // namespace vornlib_core::logger
