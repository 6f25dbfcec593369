// One connection's HTTP/1 state machine without the socket: bytes in, response bytes out.
// The worker's readiness loop in connection.cpp does the I/O; tests and fuzzers drive this directly.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/system/error_code.hpp>

#include "errors.hpp"
#include "http_types.hpp"
#include "routes.hpp"

namespace vorn::admin {

// Why a session ended a connection on its own, besides the parser's errors.
enum class SessionError {
  closed_mid_message = 1,  // "connection closed before message completed"
  http2_preface,           // "HTTP/2 is not supported"
  header_too_large,        // "message header too large"
};
std::error_code make_error_code(SessionError e);

class HttpSession {
 public:
  static constexpr std::size_t kInitialBuffer = 8 * 1024;
  static constexpr std::size_t kHeaderLimit = 64 * 1024;
  // Fixed bodies, and fixed pieces of a gathered body, at least this long are written from where
  // they are; shorter ones are copied next to their head: each iovec costs the kernel's copy loop a
  // turn, which outweighs copying a kilobyte.
  static constexpr std::size_t kPieceByReference = 1024;
  // Empty lines before a request line that are passed over (as a client may send after a body);
  // one more is a malformed request.
  static constexpr unsigned kBlankLinesIgnored = 4;

  explicit HttpSession(const RouteTable& routes);
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  const RouteTable& routes() const { return routes_; }

  // What a session going back to its pool may keep beyond its read buffer: enough room for the
  // heads and answers of an ordinary burst, so the next one allocates nothing, and no more. A
  // request with thousands of fields must not leave its field lists behind in every pooled session.
  static constexpr std::size_t kPooledSpare = 32 * 1024;

  // Returns a session to the state of a new one, keeping modest buffers for reuse: afterwards
  // retained_bytes() is at most kInitialBuffer + kPooledSpare. Returns how far retained_bytes() fell
  // (counted as it goes: asking retained_bytes() before and after cost a pooled answer as much).
  std::size_t reset();
  // Heap bytes the session holds on to (capacities, not sizes), the parser's copy of the head
  // included.
  std::size_t retained_bytes() const;
  // For a request that waits for the rest of its bytes, with nothing left to write: gives back
  // every buffer's spare room, keeping only the bytes not yet parsed and what the parser has taken
  // from the request so far. The request then goes on as if nothing had happened.
  void shrink();

  // Where the next read may put bytes (grows the buffer when a request head does not fit yet).
  std::span<char> read_space();
  // Parses and answers every complete request among the bytes just read into read_space().
  void commit(std::size_t n);
  // The peer closed its side. An unfinished request is a connection error.
  void end_of_input();

  // Pending response bytes: an iovec list, or, when the front of the queue is an embedded file's
  // body, which part of which file is left, for sendfile(2) from the connection's copy of the
  // files. output() always includes the front segment and stops before the next embedded file
  // when stop_at_asset. consume_output() drops what was written either way.
  struct AssetChunk {
    std::size_t asset;  // index into static_assets()
    std::size_t offset;  // into that file
    std::size_t len;
  };
  std::optional<AssetChunk> front_asset() const;
  std::span<const iovec> output(bool stop_at_asset = true);
  void consume_output(std::size_t n);
  bool has_output() const { return !segments_.empty(); }

  // After the output is written the connection must end (Connection: close, HTTP/1.0, error).
  bool closing() const { return closing_; }
  // Why the connection ended abnormally, for the DEBUG event; empty on a clean end.
  const std::error_code& error() const { return error_; }
  // No partial request is buffered and nothing is waiting to be written: the session can go.
  bool quiet() const { return begin_ == end_ && segments_.empty() && !parser_active(); }

 private:
  struct Parser;
  struct Segment {
    bool in_text;
    std::size_t offset;  // into text_ when in_text
    const char* data;    // otherwise
    std::size_t len;
    int asset = -1;  // an embedded file's whole body: data is its contents
  };

  void parse();
  bool skip_blank_lines();
  // Hands the parser what it has not taken yet; afresh, a new parser the whole head so far.
  void put(bool afresh, boost::system::error_code& ec);
  std::size_t kept_from() const;
  bool in_head() const;
  bool first_chunk_pending() const;
  // The bytes from head_start_ on are kept: the head, or the head and the start of a chunked body.
  bool rescannable() const { return in_head() || first_chunk_pending(); }
  void answer();
  // Answers a request whose fields are in headers_.
  void answer(std::string_view method, std::string_view target, unsigned version, bool keep_alive);
  void fail(std::uint16_t status, std::error_code reason);
  void note_text(std::size_t from);
  void write_response(Response& r, bool head, unsigned version, bool keep_alive);
  void write_gathered(const Response& r, std::size_t head_start);
  bool parser_active() const;

  const RouteTable& routes_;
  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0, begin_ = 0, end_ = 0;
  // While a request head is incomplete (or its chunked body has not begun) its bytes stay in buf_
  // from head_start_ on, so that it can be parsed afresh; rescanned_ is how many of them the last
  // fresh parse saw.
  std::size_t head_start_ = 0, rescanned_ = 0;
  unsigned blank_lines_ = 0;  // empty lines passed over before the current request line
  std::unique_ptr<Parser> parser_;
  std::vector<Header> headers_;
  std::string text_;
  std::vector<std::string> owned_bodies_;  // large rendered bodies, written without a copy
  std::vector<Segment> segments_;
  std::vector<iovec> iov_;
  std::size_t head_consumed_ = 0;  // bytes of segments_.front() already written
  bool closing_ = false;
  std::error_code error_;
};

}  // namespace vorn::admin

template <>
struct std::is_error_code_enum<vorn::admin::SessionError> : std::true_type {};
