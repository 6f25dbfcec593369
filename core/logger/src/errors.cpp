/*
 * Builds logger errors and turns them into text. Each factory fixes the kind and fills only the
 * fields that kind needs; n1_ and n2_ are shared number slots whose meaning depends on the kind.
 * Both text functions switch on the kind to read those slots back, so a factory and its two cases
 * have to change together.
 */
#include "logger/errors.hpp"

namespace vornlib_core::logger {

namespace {

// Puts a backslash before quotes and backslashes, so a"b becomes "a\"b"; other bytes, line breaks
// included, pass unchanged.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string io_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

LoggerError LoggerError::invalid_src(std::string src) {
  LoggerError e(Kind::InvalidSrc);
  e.src_ = std::move(src);
  return e;
}

LoggerError LoggerError::src_too_deep(std::string src, std::uint64_t parts) {
  LoggerError e(Kind::SrcTooDeep);
  e.src_ = std::move(src);
  e.n1_ = parts;
  return e;
}

LoggerError LoggerError::io(std::error_code ec) {
  LoggerError e(Kind::Io);
  e.ec_ = ec;
  return e;
}

LoggerError LoggerError::channel_closed() { return LoggerError(Kind::ChannelClosed); }

LoggerError LoggerError::already_shutdown() { return LoggerError(Kind::AlreadyShutdown); }

// With len 2049 and limit 2048, message() gives "log message too large: 2049 bytes (max 2048)".
LoggerError LoggerError::message_too_large(std::uint64_t len, std::uint64_t limit) {
  LoggerError e(Kind::MessageTooLarge);
  e.n1_ = len;
  e.n2_ = limit;
  return e;
}

LoggerError LoggerError::rate_limited(std::string src, std::uint32_t retry_after_secs) {
  LoggerError e(Kind::RateLimited);
  e.src_ = std::move(src);
  e.n1_ = retry_after_secs;
  return e;
}

// Inserts src_ as it is, without the escaping debug_string() applies.
std::string LoggerError::message() const {
  switch (kind_) {
    case Kind::InvalidSrc:
      return "invalid log src '" + src_ + "'";
    case Kind::SrcTooDeep:
      // The 3 is fixed text, not a stored value, so it must follow any change to the depth
      // derive_log_path accepts.
      return "log src '" + src_ + "' has " + std::to_string(n1_) + " parts, max is 3";
    case Kind::Io:
      return "logger I/O error: " + io_error_text(ec_);
    case Kind::ChannelClosed:
      return "logger channel closed";
    case Kind::AlreadyShutdown:
      return "logger already shut down";
    case Kind::MessageTooLarge:
      return "log message too large: " + std::to_string(n1_) + " bytes (max " + std::to_string(n2_) + ")";
    case Kind::RateLimited:
      return "log source '" + src_ + "' rate-limited (retry after " + std::to_string(n1_) + "s)";
  }
  // Reached only when kind_ matches no case. Leaving out a default lets compilers warn about an
  // enumerator not handled above.
  return {};
}

std::string LoggerError::debug_string() const {
  switch (kind_) {
    case Kind::InvalidSrc:
      return "InvalidSrc(" + quoted(src_) + ")";
    case Kind::SrcTooDeep:
      return "SrcTooDeep { src: " + quoted(src_) + ", parts: " + std::to_string(n1_) + " }";
    case Kind::Io:
      return "Io(" + quoted(io_error_text(ec_)) + ")";
    case Kind::ChannelClosed:
      return "ChannelClosed";
    case Kind::AlreadyShutdown:
      return "AlreadyShutdown";
    case Kind::MessageTooLarge:
      return "MessageTooLarge { len: " + std::to_string(n1_) + ", limit: " + std::to_string(n2_) + " }";
    case Kind::RateLimited:
      return "RateLimited { src: " + quoted(src_) + ", retry_after_secs: " + std::to_string(n1_) + " }";
  }
  return {};
}

}  // namespace vornlib_core::logger
