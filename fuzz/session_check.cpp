/*
 * Plays the peer for an HttpSession in memory: it feeds the input, collects the bytes the session
 * would send, and reads them back with a parser of its own. check_http_session() calls run() for
 * each pass, which moves input in through read_space() and commit() and output out through
 * write_once(). check_transcript() then turns the collected bytes into Parsed records and judges
 * each one, and compare() holds every cut pass against the first. One session serves all the
 * passes, with reset() between them. Helpers that return an optional string give nullopt when all
 * held and otherwise the first problem found.
 */
#include "session_check.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "assets.hpp"
#include "http_session.hpp"
#include "page.hpp"
#include "page_template.hpp"
#include "routes.hpp"

namespace vorn::fuzz {

namespace {

using admin::HttpSession;

// splitmix64: the same input always replays the same read and write pattern.
class Choices {
 public:
  explicit Choices(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    // The sum wraps modulo 2^64, which unsigned arithmetic defines; the constant is odd, so the
    // state takes every value before one repeats.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // The result lies in [0, n). The test for 0 avoids a division by zero, and next() is then not
  // called, so the sequence does not advance.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
  // Mostly tiny, so that boundaries fall inside tokens and line ends; now and then unbounded.
  std::size_t size() {
    // Of eight equally likely draws, three give 1 byte, two give 1 to 16, one up to 512, one up to
    // 70000 and one no limit. The result is never 0: run() would make no progress on an empty
    // read, and write_once() reports an empty write as a failure.
    switch (below(8)) {
      case 0:
      case 1:
      case 2:
        return 1;
      case 3:
      case 4:
        return 1 + below(16);
      case 5:
        return 1 + below(512);
      case 6:
        return 1 + below(70000);
      default:
        return SIZE_MAX;
    }
  }

 private:
  std::uint64_t state_;
};

// Turns the input into the seed for Choices. Reading the bytes as unsigned char gives the same
// hash whether plain char is signed or not.
std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// Makes output fit for a one-line message: at most 120 bytes are taken, and each one outside
// printable ASCII becomes four characters, so CR LF reads \x0d\x0a.
std::string excerpt(std::string_view s) {
  std::string out;
  for (unsigned char c : s.substr(0, 120)) {
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// What one pass produced. run() fills bytes as it goes, but sets closing and error only when it
// reaches its end without a failure.
struct Transcript {
  std::string bytes;
  bool closing = false;
  std::optional<std::string> error;
};

// One write as the connection makes it: sendfile(2) of the front embedded file's rest when there is
// one, otherwise sendmsg(2) of the iovecs. Both views of an embedded body must hold the same bytes.
std::optional<std::string> write_once(HttpSession& s, std::size_t limit, std::string& out) {
  // Opened once, on the first write, and shared by every later session. Whether the open worked is
  // tested only where a file region has to be read.
  static const auto files = admin::AssetFile::open(admin::AssetFile::Source::copy);
  auto iov = s.output();
  if (iov.empty()) return "has_output() is true but output() offers no iovec";
  std::size_t n = 0;
  if (auto file = s.front_asset()) {
    // The file region and the first iovec describe the same bytes, so their lengths must agree
    // before the contents can be compared.
    if (file->len == 0 || iov[0].iov_len != file->len)
      return "front_asset() and output() disagree on the length of the front segment";
    // The index is tested first, so that the lookup after it stays inside the table. The region
    // must run to the end of the file: with 30 of 100 bytes sent, only offset 30 with length 70
    // passes.
    if (file->asset >= admin::static_assets().size() ||
        file->offset + file->len != admin::static_assets()[file->asset].contents.size())
      return "front_asset() names a part that is not the rest of an embedded file";
    n = std::min(limit, file->len);
    std::string from_file(n, '\0');
    // pread() takes its position as an argument, so the shared descriptor carries no state from
    // one call to the next. A short read counts as a failure too.
    if (!files || ::pread(files->fd(), from_file.data(), n, files->offset(file->asset) + static_cast<long>(file->offset)) !=
                      static_cast<ssize_t>(n))
      return "the sendfile region of an embedded body cannot be read";
    if (std::memcmp(from_file.data(), iov[0].iov_base, n) != 0)
      return "the sendfile region differs from the body in memory";
    // Only the front segment goes out in this call, even when the limit has room left; the
    // segments behind it wait for the next one.
    out += from_file;
  } else {
    for (const auto& v : iov) {
      // The loop stops at n == limit, so the subtraction cannot wrap. With a limit of 10 and
      // iovecs of 6 and 8 bytes it takes 6, then 4, and leaves 4 queued.
      std::size_t take = std::min(v.iov_len, limit - n);
      out.append(static_cast<const char*>(v.iov_base), take);
      n += take;
      if (n == limit) break;
    }
  }
  // A zero-byte write would make the connection's flush loop spin.
  if (n == 0) return "output() offers only empty iovecs while has_output() is true";
  // Comes last because iov and file describe the queue as it was before these bytes were consumed.
  s.consume_output(n);
  return std::nullopt;
}

// Writes until nothing is queued, without a size limit when choose is null. Each turn consumes at
// least one byte or returns an error.
std::optional<std::string> drain(HttpSession& s, Choices* choose, std::string& out) {
  while (s.has_output()) {
    if (auto err = write_once(s, choose ? choose->size() : SIZE_MAX, out)) return err;
  }
  return std::nullopt;
}

// `first` caps the first read: the cut most likely to matter is the one between two packets.
std::optional<std::string> run(HttpSession& s, std::string_view input, Choices* choose, Transcript& t,
                               std::size_t first = SIZE_MAX) {
  // A session that is closing reads no more, so the rest of the input is left over, as on a real
  // connection.
  while (!input.empty() && !s.closing()) {
    auto space = s.read_space();
    // Without this check n would be 0, the input would never shrink and the loop would not end.
    if (space.empty()) return "read_space() is empty while the session still reads";
    std::size_t n = std::min({space.size(), input.size(), choose ? choose->size() : SIZE_MAX, first});
    // The cap holds for one read only. If read_space() offers fewer bytes than the cap, the first
    // read is shorter than asked.
    first = SIZE_MAX;
    std::memcpy(space.data(), input.data(), n);
    input.remove_prefix(n);
    s.commit(n);
    if (!choose) {
      if (auto err = drain(s, nullptr, t.bytes)) return err;
    } else if (s.has_output()) {
      // Leave the output queued across reads now and then: commit() must append behind it.
      if (choose->below(4) != 0) {
        // Reached for three in four of the reads that leave output queued. Half of those then
        // drain the queue; the others may leave a partly sent answer in front of the next
        // commit().
        if (auto err = write_once(s, choose->size(), t.bytes)) return err;
        if (choose->below(2) == 0)
          if (auto err = drain(s, choose, t.bytes)) return err;
      }
    }
  }
  // A session that already decided to close is not told of the end of input.
  if (!s.closing()) s.end_of_input();
  if (!s.closing()) return "end_of_input() did not make the session close";
  // Closing does not mean that all is sent: answers deferred by the loop above, and whatever
  // end_of_input() added, still have to go out.
  if (auto err = drain(s, choose, t.bytes)) return err;
  t.closing = s.closing();
  if (s.error()) t.error = s.error().message();
  return std::nullopt;
}

// One response as read back from the wire. The content-length stays among the headers, so
// compare() sees it even when the body is absent.
struct Parsed {
  std::string status_line;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // date left out
  std::string body;
  bool bodiless = false;
  bool close = false;

  // Returns the first match, or nullptr. Names are compared exactly, which is enough because
  // parse() accepts lower-case names only. The pointer refers into headers and must not outlive
  // it.
  const std::string* header(std::string_view name) const {
    for (const auto& h : headers)
      if (h.first == name) return &h.second;
    return nullptr;
  }
};

// Narrower than HTTP's own token: an upper-case letter in a header name makes parse() report a bad
// header line.
bool token_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// Accepts tab and 0x20 to 0x7e. Bytes from 0x80 up fail whether char is signed (they are negative)
// or unsigned (they are too large). An empty text passes.
bool printable(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

// The page with an empty prefix, rendered once, as the reference for the counts in check_page().
const std::string& empty_page() {
  static const std::string page = admin::IndexTemplate{"", std::string(admin::kVersion)}.render();
  return page;
}

// The page may differ from the one at the root only by the escaped prefix: a raw quote or angle
// bracket more than the template has means the prefix got into the markup unescaped.
std::optional<std::string> check_page(std::string_view body) {
  if (!body.starts_with(admin::page_template::kPieces.front()) || !body.ends_with(admin::page_template::kPieces.back()))
    return "the page does not start and end with the template's fixed text";
  // The counts must be equal, so a character missing from the page fails just as an extra one
  // does.
  for (char c : {'<', '>', '"', '\''}) {
    if (std::count(body.begin(), body.end(), c) != std::count(empty_page().begin(), empty_page().end(), c))
      return std::string("the page holds an unescaped ") + c + " from the prefix";
  }
  return std::nullopt;
}

// Judges a response by its status, then a 200 by its content-type. Bodies must match in full, and
// a status not listed here is itself a failure.
std::optional<std::string> check_body(const Parsed& r) {
  const std::string* type = r.header("content-type");
  switch (r.status) {
    case 200:
      if (!type)
        return r.body.empty() ? std::nullopt : std::optional<std::string>("200 without content-type has a body");
      if (*type == "application/json") {
        if (r.body != admin::health().body() && r.body != admin::service_manifest().body())
          return "a JSON body that is neither /health nor the manifest";
        return std::nullopt;
      }
      if (*type == "text/html; charset=utf-8") return check_page(r.body);
      // The body selects the file, and the content-type must then be the one its name calls for.
      // Among files with equal contents the first in the table decides.
      for (const auto& a : admin::static_assets()) {
        if (a.contents == r.body) {
          if (*type != admin::mime_type_for(a.name))
            return "embedded file " + std::string(a.name) + " with content-type " + *type;
          return std::nullopt;
        }
      }
      return "a 200 body that is no embedded file (content-type " + *type + ")";
    case 400:
      if (r.body.empty() || r.body == "Invalid URL: Invalid UTF-8 in `path`") return std::nullopt;
      return "unexpected 400 body";
    case 404:
      if (r.body.empty() || r.body == "Not found") return std::nullopt;
      return "unexpected 404 body";
    case 405:
      if (!r.header("allow") || *r.header("allow") != "GET,HEAD") return "405 without allow: GET,HEAD";
      return r.body.empty() ? std::nullopt : std::optional<std::string>("405 with a body");
    case 431:
      return r.body.empty() ? std::nullopt : std::optional<std::string>("431 with a body");
    default:
      return "unexpected status " + r.status_line;
  }
}

// HEAD of an embedded file: the length and type of the file a GET would send.
std::optional<std::string> check_head_length(const Parsed& r, std::size_t length) {
  // With no body to compare, length and type must belong to the same file; the length of one with
  // the type of another fails. Other statuses, JSON and HTML are not judged here.
  const std::string* type = r.header("content-type");
  if (r.status != 200 || !type || *type == "application/json" || type->starts_with("text/html")) return std::nullopt;
  for (const auto& a : admin::static_assets())
    if (a.contents.size() == length && *type == admin::mime_type_for(a.name)) return std::nullopt;
  return "HEAD announces " + std::to_string(length) + " bytes of " + *type + ", which no embedded file has";
}

// Takes responses off the front of out and appends them to rs, so after a failure rs still holds
// those that came before it. Messages count responses from 1.
std::optional<std::string> parse(std::string_view out, std::vector<Parsed>& rs) {
  while (!out.empty()) {
    std::string at = "response " + std::to_string(rs.size() + 1) + ": ";
    if (!out.starts_with("HTTP/1.1 ") && !out.starts_with("HTTP/1.0 "))
      return at + "does not start with HTTP/1.x: " + excerpt(out);
    auto head_end = out.find("\r\n\r\n");
    if (head_end == std::string_view::npos) return at + "head without its blank line";
    // Keeps the CRLF of the last line, so that every line in head ends in one and the searches
    // below always find it.
    std::string_view head = out.substr(0, head_end + 2);
    out.remove_prefix(head_end + 4);

    Parsed r;
    auto eol = head.find("\r\n");
    r.status_line = std::string(head.substr(0, eol));
    head.remove_prefix(eol + 2);
    std::string_view sl = r.status_line;
    // In "HTTP/1.1 200 " the digits stand at 9 to 11 and a space at 12, which makes 13 characters
    // the minimum, with an empty reason. The number must end exactly at 12, so "20x" is refused.
    if (sl.size() < 13 || sl[12] != ' ' || !printable(sl) ||
        std::from_chars(sl.data() + 9, sl.data() + 12, r.status).ptr != sl.data() + 12)
      return at + "bad status line " + excerpt(sl);

    int lengths = 0, dates = 0;
    std::size_t length = 0;
    while (!head.empty()) {
      eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head.remove_prefix(eol + 2);
      // The first ": " splits the line: in "allow: GET,HEAD" it is at 5 and the value starts at 7.
      // An empty value passes, an empty name does not.
      auto colon = line.find(": ");
      if (colon == std::string_view::npos || colon == 0 ||
          !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), token_char) ||
          !printable(line.substr(colon + 2)))
        return at + "bad header line " + excerpt(line);
      std::string_view name = line.substr(0, colon), value = line.substr(colon + 2);
      // Counted but not stored, since two passes may fall in different seconds and would then seem
      // to differ.
      if (name == "date") {
        ++dates;
        continue;
      }
      if (name == "content-length") {
        ++lengths;
        // The number must fill the whole value, so "12x" fails. An empty value needs its own test,
        // because the parse would stop at the start, which is also the end.
        if (value.empty() ||
            std::from_chars(value.data(), value.data() + value.size(), length).ptr != value.data() + value.size())
          return at + "bad content-length " + excerpt(value);
      }
      if (name == "connection" && value == "close") r.close = true;
      r.headers.emplace_back(name, value);
    }
    if (lengths != 1 || dates != 1) return at + "needs exactly one content-length and one date";

    // A HEAD answer announces the length of the GET body and sends none; our bodies never begin
    // with a status line, so what follows tells the two apart.
    r.bodiless = length > 0 && (out.empty() || out.starts_with("HTTP/1."));
    // With a length of 500, either the output ends or a new status line follows and no body is
    // taken, or 500 bytes are cut off and the next response starts behind them. A length of 0
    // never counts as bodiless.
    if (!r.bodiless) {
      if (out.size() < length) return at + "body shorter than its content-length";
      r.body = std::string(out.substr(0, length));
      out.remove_prefix(length);
    }
    if (auto err = r.bodiless ? check_head_length(r, length) : check_body(r)) return at + *err;
    // Tested once the body is removed, so what remains in out can only be surplus.
    if (r.close && !out.empty()) return at + "bytes after a connection: close response";
    rs.push_back(std::move(r));
  }
  return std::nullopt;
}

std::optional<std::string> check_transcript(const Transcript& t, std::string_view input, std::vector<Parsed>& rs) {
  if (auto err = parse(t.bytes, rs)) return err;
  std::size_t heads = 0;
  // Counts the word wherever it stands, in paths and bodies too, so the result is an upper limit
  // on the HEAD requests. More bodiless answers than that cannot be right.
  for (auto at = input.find("HEAD"); at != std::string_view::npos; at = input.find("HEAD", at + 1)) ++heads;
  std::size_t bodiless =
      static_cast<std::size_t>(std::count_if(rs.begin(), rs.end(), [](const Parsed& r) { return r.bodiless; }));
  if (bodiless > heads) return "a response lacks its body (more bodiless answers than HEAD requests)";
  if (!rs.empty() && rs.back().close && !t.closing)
    return "connection: close sent but the session keeps the connection";
  return std::nullopt;
}

// Puts all but the body's contents and the date into one line, headers in the order sent, so
// compare() also notices a changed header order.
std::string describe(const Parsed& r) {
  std::string s = r.status_line;
  for (const auto& [n, v] : r.headers) s += " | " + n + ": " + v;
  s += r.bodiless ? " | (no body)" : " | body " + std::to_string(r.body.size()) + " bytes";
  return s;
}

// However the bytes were cut into reads, the peer sees the same: the same answers, byte for byte
// but the date, and the same end of the connection.
std::optional<std::string> compare(const Transcript& plain, const std::vector<Parsed>& plain_rs, const Transcript& cut,
                                   const std::vector<Parsed>& cut_rs) {
  // Ends as the index of the first difference. If one pass gave three answers and the other only
  // the first two, it is 2, and the message shows response 3 against "(none)".
  std::size_t same = 0;
  while (same < plain_rs.size() && same < cut_rs.size() && describe(plain_rs[same]) == describe(cut_rs[same]) &&
         plain_rs[same].body == cut_rs[same].body)
    ++same;
  if (same != plain_rs.size() || same != cut_rs.size()) {
    std::string a = same < plain_rs.size() ? describe(plain_rs[same]) : "(none)";
    std::string b = same < cut_rs.size() ? describe(cut_rs[same]) : "(none)";
    return "response " + std::to_string(same + 1) + " depends on how the bytes were cut: large reads give [" + a +
           "], cut reads give [" + b + "]";
  }
  // Only the presence of an error is compared; its text serves the message.
  if (plain.closing != cut.closing || plain.error.has_value() != cut.error.has_value())
    return "the connection's end depends on how the bytes were cut: [" + plain.error.value_or("clean") + "] vs [" +
           cut.error.value_or("clean") + "]";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_http_session(std::string_view input, std::size_t every_cut_below) {
  static const admin::RouteTable routes;
  HttpSession session(routes);

  Transcript plain;
  // The reference pass: the transcript every later pass is compared with.
  if (auto err = run(session, input, nullptr, plain)) return "large reads: " + *err;
  std::vector<Parsed> plain_rs;
  if (auto err = check_transcript(plain, input, plain_rs)) return "large reads: " + *err;

  // Pooled sessions are reset and reused; the other passes also check that nothing survives reset().
  session.reset();
  Choices choose(fnv1a(input));
  Transcript cut;
  if (auto err = run(session, input, &choose, cut)) return "cut reads: " + *err;
  std::vector<Parsed> cut_rs;
  if (auto err = check_transcript(cut, input, cut_rs)) return "cut reads: " + *err;
  if (auto err = compare(plain, plain_rs, cut, cut_rs)) return "cut reads: " + *err;

  // Two reads, cut at every place below every_cut_below, or else at a few places the input chooses.
  std::vector<std::size_t> cuts;
  if (every_cut_below > 1) {
    // Both reads get at least one byte: 5 bytes of input give k from 1 to 4, and an input of one
    // byte or none gives no cuts.
    for (std::size_t k = 1; k < std::min(input.size(), every_cut_below); ++k) cuts.push_back(k);
  } else if (input.size() > 1) {
    // below() yields 0 to size - 2, so k lies between 1 and size - 1; the same k may come up
    // twice. The generator goes on from where the cut pass left it, which keeps the choice
    // repeatable.
    for (int i = 0; i < 3; ++i) cuts.push_back(1 + choose.below(input.size() - 1));
  }
  // Each cut starts from a reset session and is compared with the first pass, not the one before,
  // so a message names the k that makes the difference.
  for (std::size_t k : cuts) {
    session.reset();
    Transcript two;
    std::vector<Parsed> two_rs;
    std::string at = "reads of " + std::to_string(k) + " bytes and the rest: ";
    if (auto err = run(session, input, nullptr, two, k)) return at + *err;
    if (auto err = check_transcript(two, input, two_rs)) return at + *err;
    if (auto err = compare(plain, plain_rs, two, two_rs)) return at + *err;
  }
  return std::nullopt;
}

}  // namespace vorn::fuzz
