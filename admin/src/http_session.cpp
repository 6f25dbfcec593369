#include "http_session.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>

#include "text.hpp"


namespace vorn::admin {

namespace http = boost::beast::http;
namespace net = boost::asio;
using boost::system::error_code;

namespace {

// The parser hands out views of the bytes it was given, but it consumes the request line before
// the header section is complete, and the read buffer may move before the request is answered:
// so the request line and the fields are copied out as they are parsed. The body is discarded.
class RequestParser final : public http::basic_parser<true> {
 public:
  struct Span {
    std::size_t off, len;
  };
  struct Head {
    std::string bytes;
    Span method{}, target{};
    std::vector<std::pair<Span, Span>> fields;
    int version = 11;
    bool transfer_encoding = false;
    bool chunk_seen = false;  // a chunk header of the body has been parsed

    void clear() {
      bytes.clear();
      fields.clear();
      version = 11;
      transfer_encoding = false;
      chunk_seen = false;
    }
    std::string_view view(Span s) const { return {bytes.data() + s.off, s.len}; }
  };

  explicit RequestParser(Head& head) : head_(head) {
    head_.clear();
    header_limit(HttpSession::kHeaderLimit);
    body_limit(boost::none);  // bodies are discarded as they stream past
    eager(true);
  }

 private:
  Span keep(boost::beast::string_view v) {
    Span s{head_.bytes.size(), v.size()};
    head_.bytes.append(v.data(), v.size());
    return s;
  }
  void on_request_impl(http::verb, boost::beast::string_view m, boost::beast::string_view t, int v,
                       error_code& ec) override {
    head_.method = keep(m);
    head_.target = keep(t);
    head_.version = v;
    if (v != 10 && v != 11) ec = http::error::bad_version;
  }
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field f, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override {
    if (f == http::field::transfer_encoding) head_.transfer_encoding = true;
    Span n = keep(name);
    head_.fields.emplace_back(n, keep(value));
  }
  void on_header_impl(error_code& ec) override {
    // A request body whose last coding is not chunked cannot be framed: reading on would let
    // the next "request" be whatever a proxy meant as body.
    if (head_.transfer_encoding && !chunked()) ec = http::error::bad_transfer_encoding;
  }
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override { head_.chunk_seen = true; }
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  Head& head_;
};

// The date field of the current second with the blank line that ends the head, formatted once per
// second per thread.
std::string_view date_line() {
  thread_local std::time_t cached_sec = -1;
  thread_local char buf[48];
  thread_local std::size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached_sec) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(buf, sizeof buf, "date: %a, %d %b %Y %H:%M:%S GMT\r\n\r\n", &tm);
    cached_sec = now;
  }
  return {buf, len};
}

void append_number(std::string& out, std::size_t n) {
  char digits[20];
  char* first = digits + sizeof digits;
  do {
    *--first = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  out.append(first, static_cast<std::size_t>(digits + sizeof digits - first));
}

class SessionCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "http session"; }
  std::string message(int e) const override {
    switch (static_cast<SessionError>(e)) {
      case SessionError::closed_mid_message:
        return "connection closed before message completed";
      case SessionError::http2_preface:
        return "HTTP/2 is not supported";
      case SessionError::header_too_large:
        return "message header too large";
    }
    return "unknown session error";
  }
};

}  // namespace

std::error_code make_error_code(SessionError e) {
  static const SessionCategory category;
  return {static_cast<int>(e), category};
}

namespace {

constexpr std::array<bool, 256> char_table(bool (*in)(unsigned char)) {
  std::array<bool, 256> t{};
  for (unsigned c = 0; c < 256; ++c) t[c] = in(static_cast<unsigned char>(c));
  return t;
}
// tchar: the method and field names
constexpr auto kToken = char_table([](unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
});
// what the parser takes in a request target: no controls, space or DEL
constexpr auto kTargetChar = char_table([](unsigned char c) { return c > 0x20 && c != 0x7f; });
// what it takes in a field value: no controls but the tab, no DEL
constexpr auto kValueChar = char_table([](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); });

// The fields whose values decide the framing or the connection's life: requests with them go to
// the full parser.
bool framing_field(std::string_view name) {
  switch (name.size()) {
    case 7:
      return iequals_ascii(name, "upgrade");
    case 10:
      return iequals_ascii(name, "connection");
    case 14:
      return iequals_ascii(name, "content-length");
    case 16:
      return iequals_ascii(name, "proxy-connection");
    case 17:
      return iequals_ascii(name, "transfer-encoding");
    default:
      return false;
  }
}

// Heads longer than this go to the full parser, whatever they hold.
constexpr std::size_t kPlainHeadMax = 8 * 1024;

struct PlainHead {
  std::string_view method, target;
  unsigned version = 11;
};

// The request head at p, when it is whole in [p, end) and in the plainest form: a token method, a
// target, HTTP/1.0 or HTTP/1.1, CRLF line ends, fields of token names without folded lines, and
// none of the framing fields, so it has no body. Fields go to `fields` as views of the bytes.
// Returns the end of the head; null for any other head (incomplete, malformed, or only unusual),
// which the full parser then takes as it always did. Every head this accepts, the full parser
// accepts with the same method, target, version, fields (leading and trailing blanks of values
// trimmed) and persistence: this only saves its work (four fifths of an ordinary answer's).
const char* parse_plain_head(const char* p, const char* end, PlainHead& head, std::vector<Header>& fields) {
  auto uc = [](char c) { return static_cast<unsigned char>(c); };
  if (static_cast<std::size_t>(end - p) > kPlainHeadMax) end = p + kPlainHeadMax;
  const char* from = p;
  while (p < end && kToken[uc(*p)]) ++p;
  if (p == from || p == end || *p != ' ') return nullptr;
  head.method = {from, static_cast<std::size_t>(p - from)};
  from = ++p;
  while (p < end && kTargetChar[uc(*p)]) ++p;
  if (p == from || p == end || *p != ' ') return nullptr;
  head.target = {from, static_cast<std::size_t>(p - from)};
  ++p;
  if (end - p < 10 || std::memcmp(p, "HTTP/1.", 7) != 0 || (p[7] != '0' && p[7] != '1') || p[8] != '\r' ||
      p[9] != '\n')
    return nullptr;
  head.version = p[7] == '1' ? 11 : 10;
  p += 10;
  fields.clear();
  for (;;) {
    if (end - p < 2) return nullptr;
    if (p[0] == '\r') return p[1] == '\n' ? p + 2 : nullptr;
    from = p;
    while (p < end && kToken[uc(*p)]) ++p;
    if (p == from || p == end || *p != ':') return nullptr;
    std::string_view name{from, static_cast<std::size_t>(p - from)};
    if (framing_field(name)) return nullptr;
    ++p;
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    from = p;
    while (p < end && kValueChar[uc(*p)]) ++p;
    // a line that does not end in CRLF, or a folded one (its next line starts with a blank)
    if (end - p < 3 || p[0] != '\r' || p[1] != '\n' || p[2] == ' ' || p[2] == '\t') return nullptr;
    const char* value_end = p;
    while (value_end > from && (value_end[-1] == ' ' || value_end[-1] == '\t')) --value_end;
    fields.push_back({name, {from, static_cast<std::size_t>(value_end - from)}});
    p += 2;
  }
}

}  // namespace

struct HttpSession::Parser {
  RequestParser::Head head;
  std::optional<RequestParser> p;
};

HttpSession::HttpSession(const RouteTable& routes) : routes_(routes), parser_(std::make_unique<Parser>()) {}
HttpSession::~HttpSession() = default;

namespace {
template <class C>
std::size_t capacity_bytes(const C& c) {
  return c.capacity() * sizeof(typename C::value_type);
}
// Empties c, and gives its storage back when that is over `keep` bytes; returns how much that was.
template <class C>
std::size_t clear_within(C& c, std::size_t keep) {
  const std::size_t held = capacity_bytes(c);
  if (held <= keep) {
    c.clear();
    return 0;
  }
  C().swap(c);
  return held - capacity_bytes(c);
}
}  // namespace

std::size_t HttpSession::reset() {
  std::size_t given = 0;
  if (cap_ != kInitialBuffer) {  // grown for a large head, or shrunk while a request waited
    if (buf_) given += cap_;
    buf_.reset();
    cap_ = 0;
  }
  begin_ = end_ = head_start_ = rescanned_ = 0;
  blank_lines_ = 0;
  parser_->p.reset();
  // kPooledSpare shared out: the answers' text takes most of a pipelined burst, the head copy the
  // next most.
  given += clear_within(parser_->head.bytes, 8 * 1024);
  given += clear_within(parser_->head.fields, 4 * 1024);
  parser_->head.clear();
  given += clear_within(headers_, 4 * 1024);
  given += clear_within(text_, 12 * 1024);
  for (const auto& b : owned_bodies_) given += b.capacity();
  given += clear_within(owned_bodies_, 1024);
  given += clear_within(segments_, 2 * 1024);
  given += clear_within(iov_, 1024);
  static_assert(8 + 4 + 4 + 12 + 1 + 2 + 1 <= kPooledSpare / 1024);
  head_consumed_ = 0;
  closing_ = false;
  error_.clear();
  return given;
}

void HttpSession::shrink() {
  const std::size_t from = kept_from();
  const std::size_t held = end_ - from;
  if (held == 0) {
    buf_.reset();
    cap_ = 0;
  } else if (held < cap_) {
    auto kept = std::make_unique<char[]>(held);
    std::memcpy(kept.get(), buf_.get() + from, held);
    buf_ = std::move(kept);
    cap_ = held;
  } else if (from > 0) {
    std::memmove(buf_.get(), buf_.get() + from, held);
  }
  begin_ -= from;
  head_start_ -= std::min(head_start_, from);
  end_ = held;
  parser_->head.bytes.shrink_to_fit();
  parser_->head.fields.shrink_to_fit();
  std::vector<Header>().swap(headers_);
  std::string().swap(text_);
  std::vector<std::string>().swap(owned_bodies_);
  std::vector<Segment>().swap(segments_);
  std::vector<iovec>().swap(iov_);
}

std::size_t HttpSession::retained_bytes() const {
  std::size_t n = (buf_ ? cap_ : 0) + capacity_bytes(parser_->head.bytes) + capacity_bytes(parser_->head.fields) +
                  capacity_bytes(headers_) + capacity_bytes(text_) + capacity_bytes(owned_bodies_) +
                  capacity_bytes(segments_) + capacity_bytes(iov_);
  for (const auto& b : owned_bodies_) n += b.capacity();
  return n;
}

bool HttpSession::parser_active() const { return parser_->p.has_value() && parser_->p->got_some(); }

std::span<char> HttpSession::read_space() {
  constexpr std::size_t kMax = kHeaderLimit + kInitialBuffer;
  if (!buf_) {
    buf_ = std::make_unique<char[]>(kInitialBuffer);
    cap_ = kInitialBuffer;
  }
  if (end_ == cap_) {
    if (const std::size_t from = kept_from(); from > 0) {
      std::memmove(buf_.get(), buf_.get() + from, end_ - from);
      end_ -= from;
      begin_ -= from;
      head_start_ -= std::min(head_start_, from);
    } else if (cap_ < kMax) {
      std::size_t cap = std::min(std::max(cap_ * 2, kInitialBuffer), kMax);
      auto grown = std::make_unique<char[]>(cap);
      std::memcpy(grown.get(), buf_.get(), end_);
      buf_ = std::move(grown);
      cap_ = cap;
    }
  }
  return {buf_.get() + end_, cap_ - end_};
}

void HttpSession::commit(std::size_t n) {
  end_ += n;
  parse();
}

void HttpSession::end_of_input() {
  // What came in one read would have been parsed whole: an unfinished head gets its last chance.
  if (!closing_ && rescannable() && end_ - head_start_ != rescanned_) {
    error_code ec;
    put(true, ec);
    if (ec && ec != http::error::need_more) fail(ec == http::error::header_limit ? 431 : 400, ec);
  }
  if (!closing_ && (begin_ < end_ || parser_active())) fail(0, SessionError::closed_mid_message);
  closing_ = true;
}

// A head the parser has seen in part is parsed again from its first byte, as if it had come in one
// read, until it is complete: once the parser has asked for more of a line, it looks for nothing
// but the blank line that ends the head, so a malformed head without one (bare LF line ends, say)
// would otherwise be answered or not depending on where the reads cut it. Each fresh parse costs
// the head's length: small heads are parsed afresh on every read, larger ones when they have grown
// by a quarter since the last time, and every unfinished head once more when the peer leaves, so
// the work stays linear in the head's size.
constexpr std::size_t kRescanEveryReadBelow = 4096;

std::size_t HttpSession::kept_from() const { return rescannable() ? head_start_ : begin_; }

bool HttpSession::in_head() const { return parser_->p.has_value() && !parser_->p->is_header_done(); }

bool HttpSession::first_chunk_pending() const {
  return parser_->p.has_value() && parser_->p->is_header_done() && parser_->p->chunked() && !parser_->head.chunk_seen;
}

void HttpSession::put(bool afresh, boost::system::error_code& ec) {
  if (afresh) {
    parser_->p.emplace(parser_->head);  // clears what the last parse copied out
    begin_ = head_start_;
    rescanned_ = end_ - head_start_;
  }
  begin_ += parser_->p->put(net::const_buffer(buf_.get() + begin_, end_ - begin_), ec);
}

// Passes over empty lines (CRLF or a bare LF) before a request line; false while a CR at the end of
// the bytes may begin one.
bool HttpSession::skip_blank_lines() {
  while (blank_lines_ < kBlankLinesIgnored && begin_ < end_) {
    std::size_t len = buf_[begin_] == '\n' ? 1 : buf_[begin_] == '\r' ? 2 : 0;
    if (len == 0) return true;
    if (len == 2) {
      if (begin_ + 1 == end_) return false;
      if (buf_[begin_ + 1] != '\n') return true;
    }
    begin_ += len;
    ++blank_lines_;
  }
  return true;
}

void HttpSession::parse() {
  while (!closing_ && begin_ < end_) {
    if (!parser_->p) {
      if (!skip_blank_lines() || begin_ == end_) break;
      // A client speaking HTTP/2 starts with its preface; answer it with a clean close.
      constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n";
      std::string_view head(buf_.get() + begin_, std::min(end_ - begin_, kPreface.size()));
      if (blank_lines_ == 0 && kPreface.starts_with(head)) {
        if (head.size() < kPreface.size()) break;
        fail(0, SessionError::http2_preface);
        break;
      }
      head_start_ = begin_;
      rescanned_ = 0;
      PlainHead plain;
      if (const char* head_end = parse_plain_head(buf_.get() + begin_, buf_.get() + end_, plain, headers_)) {
        begin_ = static_cast<std::size_t>(head_end - buf_.get());
        // the views into buf_ stay valid while this request is answered: nothing is read meanwhile
        answer(plain.method, plain.target, plain.version, plain.version == 11);
        blank_lines_ = 0;
        continue;
      }
    }
    // Beast 1.81 asserts on a chunk header of fewer than 5 bytes given on its own when the last
    // chunk is also the first: such a first chunk is parsed afresh with its head, as when both came
    // in one read.
    const bool short_first_chunk = first_chunk_pending() && end_ - begin_ < 5;
    error_code ec;
    const std::size_t kept = end_ - head_start_;
    if (!parser_->p || short_first_chunk ||
        (in_head() && (kept <= kRescanEveryReadBelow || kept - rescanned_ >= kept / 4)))
      put(true, ec);
    else
      put(false, ec);
    if (ec == http::error::need_more) {
      if (end_ == cap_ && kept_from() == 0 && cap_ >= kHeaderLimit + kInitialBuffer)
        fail(431, SessionError::header_too_large);
      break;
    }
    if (ec) {
      fail(ec == http::error::header_limit ? 431 : 400, ec);
      break;
    }
    if (parser_->p->is_done()) {
      answer();
      parser_->p.reset();
      blank_lines_ = 0;
    }
  }
  if (closing_) begin_ = end_;  // nothing after the last answered request is served
  if (begin_ == end_ && (closing_ || kept_from() == end_)) begin_ = end_ = head_start_ = rescanned_ = 0;
}

void HttpSession::answer() {
  const auto& head = parser_->head;
  headers_.clear();
  for (const auto& [name, value] : head.fields) headers_.push_back({head.view(name), head.view(value)});
  answer(head.view(head.method), head.view(head.target), static_cast<unsigned>(head.version),
         parser_->p->keep_alive());
}

void HttpSession::answer(std::string_view method, std::string_view target, unsigned version, bool keep_alive) {
  Request req;
  req.method = method;
  req.target = target;
  req.version = version;
  req.headers = headers_;
  Response r = routes_.handle(req);
  write_response(r, req.method == "HEAD", req.version, keep_alive);
  if (!keep_alive) closing_ = true;
}

void HttpSession::fail(std::uint16_t status, std::error_code reason) {
  if (status != 0) {
    Response r(status);
    write_response(r, false, 11, false);
  }
  error_ = reason;
  closing_ = true;
}

void HttpSession::note_text(std::size_t from) {
  std::size_t len = text_.size() - from;
  if (len == 0) return;
  if (!segments_.empty() && segments_.back().in_text && segments_.back().offset + segments_.back().len == from)
    segments_.back().len += len;
  else
    segments_.push_back({true, from, nullptr, len});
}

namespace {

// The status line and the response's own fields, through "content-length: ", as the last few
// answers of this thread had them: nearly every answer repeats the shape of one before it, and
// appending its dozen pieces one by one was a quarter of the work of answering /health. Response
// header names and values are static text (http_types.hpp), so the same pointers and sizes are
// the same bytes.
class HeadPrefixes {
 public:
  std::string_view get(const Response& r, unsigned version) {
    for (auto& e : entries_)
      if (e.matches(r, version)) return e.text;
    Entry& e = entries_[next_++ % entries_.size()];
    e.fill(r, version);
    return e.text;
  }

 private:
  struct Entry {
    unsigned version = 0;
    std::uint16_t status = 0;
    std::size_t count = 0;
    std::array<ResponseHeader, 10> headers{};
    std::string text;

    bool matches(const Response& r, unsigned v) const {
      auto hs = r.headers();
      if (text.empty() || v != version || r.status() != status || hs.size() != count) return false;
      for (std::size_t i = 0; i < count; ++i)
        if (hs[i].name.data() != headers[i].name.data() || hs[i].name.size() != headers[i].name.size() ||
            hs[i].value.data() != headers[i].value.data() || hs[i].value.size() != headers[i].value.size())
          return false;
      return true;
    }
    void fill(const Response& r, unsigned v) {
      version = v;
      status = r.status();
      auto hs = r.headers();
      count = hs.size();
      std::copy(hs.begin(), hs.end(), headers.begin());
      text.assign(v == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
      append_number(text, status);
      text.push_back(' ');
      auto reason = http::obsolete_reason(http::int_to_status(status));
      text.append(reason.data(), reason.size());
      text.append("\r\n");
      for (const auto& h : hs) {
        text.append(h.name);
        text.append(": ");
        text.append(h.value);
        text.append("\r\n");
      }
      text.append("content-length: ");
    }
  };
  std::array<Entry, 4> entries_;
  std::size_t next_ = 0;
};

}  // namespace

void HttpSession::write_response(Response& r, bool head, unsigned version, bool keep_alive) {
  thread_local HeadPrefixes prefixes;
  std::size_t start = text_.size();
  text_.append(prefixes.get(r, version));
  append_number(text_, r.body_size());
  text_.append("\r\n");
  if (!keep_alive)
    text_.append("connection: close\r\n");
  else if (version == 10)
    text_.append("connection: keep-alive\r\n");
  text_.append(date_line());
  if (r.body_is_gathered() && !head) return write_gathered(r, start);
  std::string_view body = head ? std::string_view() : r.body();
  if (body.size() < kPieceByReference) {
    text_.append(body);
    note_text(start);
    return;
  }
  note_text(start);
  if (r.body_is_static()) {
    // Large embedded files and fixed texts go out straight from where they are.
    segments_.push_back({false, 0, body.data(), body.size(), r.asset()});
  } else {
    // A moved std::string keeps its heap buffer, so the segment's pointer stays valid.
    owned_bodies_.push_back(r.take_body());
    segments_.push_back({false, 0, owned_bodies_.back().data(), owned_bodies_.back().size()});
  }
}

// The large fixed pieces go out from where they are. The response's own pieces and the small fixed
// ones are copied next to the head, into text that is kept for the next answers anyway: each iovec
// costs the kernel's copy loop a turn, and the page's 27 pieces then take 8 instead of 28.
void HttpSession::write_gathered(const Response& r, std::size_t head_start) {
  const bool copy_all = r.body_size() < kPieceByReference;
  std::size_t run = head_start;  // the text not yet noted as a segment starts here
  for (std::size_t i = 0; i < r.piece_count(); ++i) {
    auto piece = r.piece(i);
    if (copy_all || !piece.is_static || piece.text.size() < kPieceByReference) {
      text_.append(piece.text);
      continue;
    }
    note_text(run);
    segments_.push_back({false, 0, piece.text.data(), piece.text.size()});
    run = text_.size();
  }
  note_text(run);
}

std::optional<HttpSession::AssetChunk> HttpSession::front_asset() const {
  if (segments_.empty() || segments_.front().asset < 0) return std::nullopt;
  const auto& s = segments_.front();
  return AssetChunk{static_cast<std::size_t>(s.asset), head_consumed_, s.len - head_consumed_};
}

std::span<const iovec> HttpSession::output(bool stop_at_asset) {
  iov_.clear();
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    const auto& s = segments_[i];
    if (stop_at_asset && s.asset >= 0 && i > 0) break;
    const char* base = s.in_text ? text_.data() + s.offset : s.data;
    std::size_t skip = i == 0 ? head_consumed_ : 0;
    iov_.push_back({const_cast<char*>(base + skip), s.len - skip});
  }
  return iov_;
}

void HttpSession::consume_output(std::size_t n) {
  std::size_t i = 0;
  while (i < segments_.size() && n > 0) {
    std::size_t left = segments_[i].len - head_consumed_;
    if (n < left) {
      head_consumed_ += n;
      n = 0;
      break;
    }
    n -= left;
    head_consumed_ = 0;
    ++i;
  }
  segments_.erase(segments_.begin(), segments_.begin() + static_cast<std::ptrdiff_t>(i));
  if (segments_.empty()) {
    text_.clear();
    owned_bodies_.clear();
    head_consumed_ = 0;
  }
}

}  // namespace vorn::admin
