#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorn_bench {

// Incremental HTTP/1.x response parser for a client that sends only GET. It frames responses by
// Content-Length, chunked transfer coding or end of stream; bodies are skipped, never stored.
// feed() needs the status line and header block (and each chunk-size line) in one contiguous piece:
// when it returns consumed == 0 without a verdict, the caller keeps the bytes and feeds them again with more.
class ResponseParser {
 public:
  struct Step {
    std::size_t consumed = 0;
    bool complete = false;  // a final (non-1xx) response ended within the consumed bytes
    bool error = false;
    int status = 0;      // valid when complete
    bool close = false;  // valid when complete: the server will not send another response
  };

  // Longest header block accepted before the response is declared malformed.
  static constexpr std::size_t max_header_bytes = 64 * 1024;

  Step feed(const char* data, std::size_t len) {
    Step step;
    while (step.consumed < len && !step.complete && !step.error) {
      const std::string_view in(data + step.consumed, len - step.consumed);
      std::size_t used = 0;
      switch (state_) {
        case State::Head:
          used = parse_head(in, step);
          break;
        case State::Body:
          used = skip_body(in, step);
          break;
        case State::UntilClose:
          used = in.size();
          break;
        case State::ChunkSize:
          used = parse_chunk_size(in, step);
          break;
        case State::ChunkData:
          used = skip_chunk(in);
          break;
        case State::ChunkEnd:
          used = parse_chunk_end(in, step);
          break;
        case State::Trailers:
          used = parse_trailer(in, step);
          break;
      }
      if (used == 0 && !step.complete && !step.error) break;  // needs more bytes in one piece
      step.consumed += used;
    }
    return step;
  }

  // The peer closed the stream. Completes a response framed by end of stream; otherwise reports whether
  // the close cut a response short (error) or came between responses.
  Step finish() {
    Step step;
    if (state_ == State::UntilClose) {
      step.complete = true;
      step.status = status_;
      step.close = true;
      state_ = State::Head;
    } else if (state_ != State::Head || head_started_) {
      step.error = true;
    }
    return step;
  }

  // True between responses: nothing of the next one has been consumed yet.
  bool idle() const { return state_ == State::Head && !head_started_; }

  void reset() { *this = ResponseParser{}; }

 private:
  enum class State { Head, Body, UntilClose, ChunkSize, ChunkData, ChunkEnd, Trailers };

  static bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      char x = a[i], y = b[i];
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
      if (x != y) return false;
    }
    return true;
  }

  static bool contains_token(std::string_view value, std::string_view token) {
    while (!value.empty()) {
      const auto comma = value.find(',');
      std::string_view item = value.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (iequals(item, token)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
    return false;
  }

  void complete(Step& step) {
    step.complete = true;
    step.status = status_;
    step.close = close_;
    state_ = State::Head;
    head_started_ = false;
  }

  std::size_t parse_head(std::string_view in, Step& step) {
    head_started_ = true;
    const auto end = in.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      if (in.size() > max_header_bytes) step.error = true;
      return 0;
    }
    const std::size_t used = end + 4;
    std::string_view head = in.substr(0, end + 2);  // every line ends in CRLF

    const auto eol = head.find("\r\n");
    const std::string_view status_line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    // "HTTP/1.x SSS" at least
    if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." || status_line[8] != ' ') {
      step.error = true;
      return 0;
    }
    const bool http10 = status_line[7] == '0';
    int status = 0;
    for (std::size_t i = 9; i < 12; ++i) {
      if (status_line[i] < '0' || status_line[i] > '9') {
        step.error = true;
        return 0;
      }
      status = status * 10 + (status_line[i] - '0');
    }

    bool has_length = false, chunked = false, keep_alive = false, close = false;
    std::uint64_t length = 0;
    while (!head.empty()) {
      const auto line_end = head.find("\r\n");
      const std::string_view line = head.substr(0, line_end);
      head.remove_prefix(line_end + 2);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) {
        step.error = true;
        return 0;
      }
      const std::string_view name = line.substr(0, colon);
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      if (iequals(name, "content-length")) {
        std::uint64_t n = 0;
        if (value.empty() || value.size() > 18) {
          step.error = true;
          return 0;
        }
        for (char c : value) {
          if (c < '0' || c > '9') {
            step.error = true;
            return 0;
          }
          n = n * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (has_length && n != length) {  // conflicting lengths: a framing fault of the server
          step.error = true;
          return 0;
        }
        has_length = true;
        length = n;
      } else if (iequals(name, "transfer-encoding")) {
        chunked = contains_token(value, "chunked");
      } else if (iequals(name, "connection")) {
        close = close || contains_token(value, "close");
        keep_alive = keep_alive || contains_token(value, "keep-alive");
      }
    }

    status_ = status;
    close_ = close || (http10 && !keep_alive);
    if (status >= 100 && status < 200 && status != 101) {  // interim response: the final one follows
      head_started_ = false;
      return used;
    }
    if (status == 101) {  // we never ask to upgrade; what follows is not HTTP
      step.error = true;
      return 0;
    }
    if (status == 204 || status == 304) {
      complete(step);
    } else if (chunked) {
      state_ = State::ChunkSize;
    } else if (has_length) {
      remaining_ = length;
      if (remaining_ == 0)
        complete(step);
      else
        state_ = State::Body;
    } else {
      close_ = true;
      state_ = State::UntilClose;
    }
    return used;
  }

  std::size_t skip_body(std::string_view in, Step& step) {
    const std::size_t take = in.size() < remaining_ ? in.size() : static_cast<std::size_t>(remaining_);
    remaining_ -= take;
    if (remaining_ == 0) complete(step);
    return take;
  }

  std::size_t parse_chunk_size(std::string_view in, Step& step) {
    const auto eol = in.find("\r\n");
    if (eol == std::string_view::npos) {
      if (in.size() > 1024) step.error = true;
      return 0;
    }
    std::uint64_t size = 0;
    std::size_t digits = 0;
    for (; digits < eol; ++digits) {
      const char c = in[digits];
      int v;
      if (c >= '0' && c <= '9')
        v = c - '0';
      else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
      else
        break;  // chunk extensions follow
      size = size * 16 + static_cast<std::uint64_t>(v);
    }
    if (digits == 0 || digits > 15) {
      step.error = true;
      return 0;
    }
    remaining_ = size;
    state_ = size == 0 ? State::Trailers : State::ChunkData;
    return eol + 2;
  }

  std::size_t skip_chunk(std::string_view in) {
    const std::size_t take = in.size() < remaining_ ? in.size() : static_cast<std::size_t>(remaining_);
    remaining_ -= take;
    if (remaining_ == 0) state_ = State::ChunkEnd;
    return take;
  }

  std::size_t parse_chunk_end(std::string_view in, Step& step) {
    if (in.size() < 2) return 0;
    if (in[0] != '\r' || in[1] != '\n') {
      step.error = true;
      return 0;
    }
    state_ = State::ChunkSize;
    return 2;
  }

  std::size_t parse_trailer(std::string_view in, Step& step) {
    const auto eol = in.find("\r\n");
    if (eol == std::string_view::npos) {
      if (in.size() > max_header_bytes) step.error = true;
      return 0;
    }
    if (eol == 0) complete(step);
    return eol + 2;
  }

  State state_ = State::Head;
  bool head_started_ = false;
  int status_ = 0;
  bool close_ = false;
  std::uint64_t remaining_ = 0;
};

}  // namespace vorn_bench
