#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace vornlib_core::logger {

// "<description> (os error N)": how an operating-system error reads everywhere in the logger.
std::string io_error_text(const std::error_code& ec);

class LoggerError {
 public:
  enum class Kind { InvalidSrc, SrcTooDeep, Io, ChannelClosed, AlreadyShutdown, MessageTooLarge, RateLimited };

  static LoggerError invalid_src(std::string src);
  static LoggerError src_too_deep(std::string src, std::uint64_t parts);
  static LoggerError io(std::error_code ec);
  static LoggerError channel_closed();
  static LoggerError already_shutdown();
  static LoggerError message_too_large(std::uint64_t len, std::uint64_t limit);
  static LoggerError rate_limited(std::string src, std::uint32_t retry_after_secs);

  Kind kind() const { return kind_; }
  // The user-facing display text.
  std::string message() const;
  // The structural form naming the variant and its fields, e.g. SrcTooDeep { src: "a.b.c.d", parts: 4 }.
  std::string debug_string() const;
  // The wrapped I/O error for Io; null for every other variant.
  const std::error_code* cause() const { return kind_ == Kind::Io ? &ec_ : nullptr; }

  // Fields; meaningful only for the variants that carry them.
  const std::string& src() const { return src_; }
  std::uint64_t parts() const { return n1_; }
  std::uint64_t len() const { return n1_; }
  std::uint64_t limit() const { return n2_; }
  std::uint32_t retry_after_secs() const { return static_cast<std::uint32_t>(n1_); }

 private:
  explicit LoggerError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string src_;
  std::uint64_t n1_ = 0;
  std::uint64_t n2_ = 0;
  std::error_code ec_;
};

}  // namespace vornlib_core::logger
