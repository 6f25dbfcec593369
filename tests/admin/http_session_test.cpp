#include "http_session.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <regex>

#include "version.hpp"
#include "middleware.hpp"
#include "page.hpp"
#include "page_template.hpp"

namespace vorn::admin {
namespace {

// The date header blanked out, for comparing answers made at different times.
std::string strip_date(const std::string& s) {
  // The match stops before the carriage return, so the line ending survives and a missing CRLF
  // would still show up in a comparison.
  static const std::regex date("date: [^\r]*");
  return std::regex_replace(s, date, "date");
}

// The table must stay declared before the session, because members are initialised in declaration
// order and the session is constructed from the table.
struct Wire {
  RouteTable routes;
  HttpSession session{routes};

  // Feeds the bytes in chunks of `step` and returns everything the session wants to write.
  std::string feed(std::string_view bytes, std::size_t step = SIZE_MAX) {
    std::string out;
    // Feeding stops once the session is closing, so chunks not yet committed at that point are
    // dropped rather than pushed into a finished connection.
    while (!bytes.empty() && !session.closing()) {
      auto space = session.read_space();
      // The smallest of the free room, the step and the remaining bytes decides the chunk. With
      // the default step only the first and last count. The loop relies on read_space offering at
      // least one byte, since a chunk of zero would make no progress.
      std::size_t n = std::min({space.size(), step, bytes.size()});
      std::memcpy(space.data(), bytes.data(), n);
      bytes.remove_prefix(n);
      session.commit(n);
      drain(out);
    }
    return out;
  }
  void drain(std::string& out) {
    while (session.has_output()) {
      std::size_t total = 0;
      // The vectors point at memory the session manages, so their bytes are copied out before
      // consume_output releases them.
      for (auto& v : session.output()) {
        out.append(static_cast<const char*>(v.iov_base), v.iov_len);
        total += v.iov_len;
      }
      session.consume_output(total);
    }
  }
};

// Searches the whole output, bodies included, for text shaped like a status line and returns each
// without its CRLF. The order of the result is the order of the answers on the wire.
std::vector<std::string> status_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::regex re("HTTP/1\\.[01] [0-9]{3} [^\r]*\r\n");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it)
    lines.push_back(it->str().substr(0, it->str().size() - 2));
  return lines;
}

TEST(HttpSessionTest, PipelinedRequestsAnsweredInOrder) {
  // SIZE_MAX lets all four requests arrive together, 1 puts a read boundary between every two
  // bytes, and 7 makes boundaries fall at shifting places in lines and bodies.
  for (std::size_t step : {SIZE_MAX, std::size_t{1}, std::size_t{7}}) {
    SCOPED_TRACE(step);
    Wire w;
    auto out = w.feed(
        "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n"
        "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
        "GET /.well-known/vornservice.json HTTP/1.1\r\nHost: x\r\n\r\n",
        step);
    // The fourth answer depends on the five body bytes of the rejected POST being skipped. If they
    // were left in the stream, the next request would start with "helloGET".
    EXPECT_EQ(status_lines(out), (std::vector<std::string>{"HTTP/1.1 200 OK", "HTTP/1.1 404 Not Found",
                                                           "HTTP/1.1 405 Method Not Allowed", "HTTP/1.1 200 OK"}));
    EXPECT_FALSE(w.session.closing());
    // Every request has been answered in full and no partial one is pending, in contrast to the
    // half-sent head in PeerLeavingMidRequestIsAnError.
    EXPECT_TRUE(w.session.quiet());
  }
}

TEST(HttpSessionTest, ResponseHeadFraming) {
  Wire w;
  auto out = w.feed("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  // Built from kVersion so that the expected content-length follows the version string when that
  // changes.
  std::string body = R"({"service":"vorn_browser_admin","status":"ok","version":")" + std::string(kVersion) + "\"}";
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n")) << out;
  EXPECT_NE(out.find("\r\ncontent-length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  EXPECT_TRUE(std::regex_search(out, std::regex("\r\ndate: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} "
                                                "\\d{2}:\\d{2}:\\d{2} GMT\r\n")));
  // Checking the end of the output as one text shows both that the body follows the blank line
  // directly and that nothing comes after it.
  EXPECT_TRUE(out.ends_with("\r\n\r\n" + body));
  // Persistence is the default in HTTP/1.1, so a connection that stays open carries no connection
  // header.
  EXPECT_EQ(out.find("connection:"), std::string::npos);
}

// Every answer's head is its handler's response written out, whatever shapes of answer came before
// it: the session keeps the fixed start of recent heads, and one kept for another status, version
// or header list must never stand in.
TEST(HttpSessionTest, EveryHeadIsItsOwnResponseWrittenOut) {
  const std::vector<std::string> requests = {
      "GET /health HTTP/1.1\r\n\r\n",
      "GET /health HTTP/1.0\r\n\r\n",
      "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
      "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n",
      "HEAD /.well-known/vornservice.json HTTP/1.1\r\n\r\n",
      "GET /nope HTTP/1.1\r\n\r\n",
      "GET /nope HTTP/1.0\r\n\r\n",
      "POST /health HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
      "OPTIONS /health HTTP/1.1\r\n\r\n",
      "OPTIONS /nope HTTP/1.1\r\n\r\n",
      "GET /css/bootstrap.min.css HTTP/1.1\r\n\r\n",
      "GET /favicon.svg HTTP/1.1\r\n\r\n",
      "GET /css/%FF HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\n\r\n",
  };
  const std::map<int, std::string> reasons = {
      {200, "OK"}, {400, "Bad Request"}, {404, "Not Found"}, {405, "Method Not Allowed"}};
  RouteTable routes;
  // forwards, backwards, then each shape after every other
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < requests.size(); ++i) order.push_back(i);
  for (std::size_t i = requests.size(); i-- > 0;) order.push_back(i);
  for (std::size_t i = 0; i < requests.size(); ++i)
    for (std::size_t j = 0; j < requests.size(); ++j) order.insert(order.end(), {i, j});
  for (std::size_t i : order) {
    const std::string& bytes = requests[i];
    SCOPED_TRACE(bytes);
    const bool v10 = bytes.find("HTTP/1.0") != std::string::npos;
    const bool keep = v10 ? bytes.find("keep-alive") != std::string::npos : bytes.find("close") == std::string::npos;
    const auto method_end = bytes.find(' ');
    Request req;
    req.method = std::string_view(bytes).substr(0, method_end);
    req.target = std::string_view(bytes).substr(method_end + 1, bytes.find(' ', method_end + 1) - method_end - 1);
    req.version = v10 ? 10 : 11;
    Response r = routes.handle(req);
    std::string want = std::string(v10 ? "HTTP/1.0 " : "HTTP/1.1 ") + std::to_string(r.status()) + " " +
                       reasons.at(r.status()) + "\r\n";
    for (const auto& h : r.headers()) want += std::string(h.name) + ": " + std::string(h.value) + "\r\n";
    want += "content-length: " + std::to_string(r.body_size()) + "\r\n";
    if (!keep) want += "connection: close\r\n";
    if (keep && v10) want += "connection: keep-alive\r\n";
    want += "date\r\n\r\n";

    Wire w;
    const std::string out = w.feed(bytes);
    EXPECT_EQ(strip_date(out.substr(0, out.find("\r\n\r\n") + 4)), want);
  }
}

// Both requests go through the same session, so the second also relies on the first having left
// the connection open.
TEST(HttpSessionTest, HeadKeepsHeadersWithoutBody) {
  Wire w;
  auto get = w.feed("GET /css/bootstrap.min.css HTTP/1.1\r\n\r\n");
  auto head = w.feed("HEAD /css/bootstrap.min.css HTTP/1.1\r\n\r\n");
  // Adding 4 keeps the blank line in the part that is compared, so the HEAD answer must contain it
  // as well.
  auto cut = get.find("\r\n\r\n") + 4;
  // Equality over the entire HEAD output covers the content-length of the GET and also rules out
  // any body bytes after the head.
  EXPECT_EQ(strip_date(head), strip_date(get.substr(0, cut)));
  // A lower bound on the body shows that the real stylesheet was served, not a short error answer
  // that would match its own HEAD just as well.
  EXPECT_GT(get.size() - cut, 200000u);
}

TEST(HttpSessionTest, ConnectionPersistenceRules) {
  struct Row {
    const char* name;
    const char* request;
    bool closing;
    const char* status;
    // A null pointer means that the row makes no check on this header.
    const char* connection_header;
  };
  const std::vector<Row> rows = {
      {"1.1 default", "GET /health HTTP/1.1\r\n\r\n", false, "HTTP/1.1 200 OK", nullptr},
      {"1.1 close", "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n", true, "HTTP/1.1 200 OK", "close"},
      {"1.0 default", "GET /health HTTP/1.0\r\n\r\n", true, "HTTP/1.0 200 OK", "close"},
      {"1.0 keep-alive", "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, "HTTP/1.0 200 OK",
       "keep-alive"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Wire w;
    auto out = w.feed(r.request);
    EXPECT_TRUE(out.starts_with(r.status)) << out;
    EXPECT_EQ(w.session.closing(), r.closing);
    // A close that the client asked for, or that HTTP/1.0 implies, ends the session in good order
    // and must not be reported as a failure.
    EXPECT_FALSE(w.session.error());
    if (r.connection_header) {
      EXPECT_NE(out.find(std::string("connection: ") + r.connection_header + "\r\n"), std::string::npos);
    }
  }
}

// Both requests fit in one default chunk, so the second is already committed when the first asks
// for the close. It is the session that must withhold the answer, not the loop in feed.
TEST(HttpSessionTest, RequestsAfterCloseAreNotServed) {
  Wire w;
  auto out = w.feed("GET /health HTTP/1.1\r\nConnection: close\r\n\r\nGET /health HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_lines(out).size(), 1u);
  EXPECT_TRUE(w.session.closing());
}

TEST(HttpSessionTest, BadInputEndsOnlyThisConnectionWithAClearAnswer) {
  struct Row {
    const char* name;
    // Held as std::string so that the target with an embedded NUL survives: its row passes the
    // length 24, which counts the NUL and the final blank line.
    std::string bytes;
    const char* status;  // nullptr: closed without an answer
    // A null pointer leaves the message unchecked; that an error is set is asserted for every row.
    const char* error;
  };
  const std::vector<Row> rows = {
      {"http2 preface", std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"), nullptr, "HTTP/2 is not supported"},
      {"garbage", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", "HTTP/1.1 400 Bad Request", nullptr},
      {"bare LF", "GET /health HTTP/1.1\nHost: x\n\n", "HTTP/1.1 400 Bad Request", nullptr},
      {"NUL in target", std::string("GET /he\0lth HTTP/1.1\r\n\r\n", 24), "HTTP/1.1 400 Bad Request", nullptr},
      {"version 3", "GET / HTTP/3.0\r\n\r\n", "HTTP/1.1 400 Bad Request", nullptr},
      {"double content-length", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 400 Bad Request", nullptr},
      {"bad content-length", "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n", "HTTP/1.1 400 Bad Request", nullptr},
      {"unframeable transfer-encoding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nGET / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request", nullptr},
      {"huge header", "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Wire w;
    auto out = w.feed(r.bytes);
    EXPECT_TRUE(w.session.closing());
    // Fatal on failure, because the message is read from the error just below.
    ASSERT_TRUE(w.session.error());
    if (r.error) {
      EXPECT_EQ(w.session.error().message(), r.error);
    }
    if (r.status) {
      EXPECT_TRUE(out.starts_with(r.status)) << out;
      // The answer has to announce the close, so that the client does not send further requests on
      // this connection.
      EXPECT_NE(out.find("connection: close\r\n"), std::string::npos);
    } else {
      // A row without a status expects complete silence: not even a partial head may be written.
      EXPECT_EQ(out, "");
    }
  }
}

TEST(HttpSessionTest, RequestHeadStraddlingReadsKeepsItsOwnBytes) {
  // The start line is consumed before the fields arrive; the buffer is compacted and regrown under
  // it before the request is answered.
  std::string filler = "GET /nope HTTP/1.1\r\nX-Pad: " + std::string(8100, 'p') + "\r\n\r\n";
  // The prefix is the first header, so its bytes wait longest in the buffer while the rest of the
  // head arrives. The 200 headers that follow add more than 21000 bytes, far beyond any of the
  // steps.
  std::string page = "GET / HTTP/1.1\r\nX-Forwarded-Prefix: /admin\r\n";
  for (int i = 0; i < 200; ++i) page += "X-F" + std::to_string(i) + ": " + std::string(100, 'v') + "\r\n";
  page += "\r\n";
  // The filler is 8131 bytes and the health request 24, so a full chunk of 8192 ends 37 bytes into
  // the page request: past its 16-byte start line and inside the prefix header. The smaller steps
  // move the cuts elsewhere.
  for (std::size_t step : {std::size_t{8192}, std::size_t{5000}, std::size_t{97}}) {
    SCOPED_TRACE(step);
    Wire w;
    auto out = w.feed(filler + "GET /health HTTP/1.1\r\n\r\n" + page + "GET /health HTTP/1.1\r\n\r\n", step);
    EXPECT_EQ(status_lines(out), (std::vector<std::string>{"HTTP/1.1 404 Not Found", "HTTP/1.1 200 OK",
                                                           "HTTP/1.1 200 OK", "HTTP/1.1 200 OK"}));
    EXPECT_NE(out.find(R"("status":"ok")"), std::string::npos);
    // The prefix appears in the page only if the header value still refers to the right bytes
    // after the buffer has moved.
    EXPECT_NE(out.find("<base href=\"/admin/\""), std::string::npos);
  }
}

TEST(HttpSessionTest, PeerLeavingMidRequestIsAnError) {
  Wire w;
  // Stops in the middle of a header name, so the session holds a start line but no complete head.
  w.feed("GET /health HTTP/1.1\r\nHo");
  EXPECT_FALSE(w.session.quiet());
  w.session.end_of_input();
  ASSERT_TRUE(w.session.error());
  EXPECT_EQ(w.session.error().message(), "connection closed before message completed");

  // The same end of input after a fully answered request is an ordinary goodbye and sets no error.
  Wire clean;
  clean.feed("GET /health HTTP/1.1\r\n\r\n");
  clean.session.end_of_input();
  EXPECT_FALSE(clean.session.error());
}

TEST(HttpSessionTest, PartialWritesResumeWhereTheyStopped) {
  Wire w;
  auto space = w.session.read_space();
  std::string req = "GET /css/bootstrap.min.css HTTP/1.1\r\n\r\nGET /health HTTP/1.1\r\n\r\n";
  std::memcpy(space.data(), req.data(), req.size());
  w.session.commit(req.size());
  std::string out;
  while (w.session.has_output()) {
    auto iov = w.session.output();
    // Takes at most 1000 bytes and only from the first vector, as a socket with little room would.
    // Each later call to output must therefore resume inside a piece, not at the start of one.
    std::size_t n = std::min<std::size_t>(iov[0].iov_len, 1000);
    out.append(static_cast<const char*>(iov[0].iov_base), n);
    // The count has to equal the bytes just copied: a larger one would lose output and a smaller
    // one would repeat it.
    w.session.consume_output(n);
  }
  Wire ref;
  auto whole = ref.feed(req);
  EXPECT_EQ(strip_date(out), strip_date(whole));
}

// Giving back the buffers while a request waits for its remaining bytes changes nothing in what is
// answered, wherever the request was cut: in the head, in a body, or after whole requests.
TEST(HttpSessionTest, ShrinkWhileARequestWaitsChangesNothing) {
  const std::string pad = "X-Pad: " + std::string(20000, 'p') + "\r\n";
  struct Row {
    const char* name;
    std::string bytes;
  } rows[] = {
      {"pipelined heads", "GET /health HTTP/1.1\r\nHost: x\r\n\r\nGET /nope HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"chunked and sized bodies",
       "POST /health HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n"
       "POST /nope HTTP/1.1\r\nContent-Length: 7\r\n\r\nsizedbdGET /health HTTP/1.1\r\n\r\n"},
      {"head longer than the first buffer", "GET /health HTTP/1.1\r\n" + pad + "\r\nGET /nope HTTP/1.1\r\n\r\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The answer of an uninterrupted run in a fresh session is the reference for every cut of this
    // row.
    const std::string whole = strip_date(Wire().feed(row.bytes));
    // Short rows are cut at every position. The padded row has 20055 bytes and is cut at 1, 998,
    // 1995 and so on, which gives 21 runs instead of 20054.
    const std::size_t step = row.bytes.size() > 1000 ? 997 : 1;
    for (std::size_t cut = 1; cut < row.bytes.size(); cut += step) {
      SCOPED_TRACE(cut);
      Wire w;
      std::string out = w.feed(std::string_view(row.bytes).substr(0, cut));
      // Requests completed before the cut have been answered and drained by now, so what the
      // session may still hold is the unfinished one, which must outlive the release of the
      // buffers.
      w.session.shrink();
      out += w.feed(std::string_view(row.bytes).substr(cut));
      // Fatal, so a defect stops at the first bad cut, named by the trace, rather than failing
      // again at each later one.
      ASSERT_EQ(strip_date(out), whole);
    }
  }
}

// The page leaves as a gathered body: its large fixed pieces are offered from the template itself,
// not from a copy, and what arrives is the page rendered as one text, for any prefix, after a HEAD,
// and however the socket cuts the writes.
TEST(HttpSessionTest, PageIsSentFromTheTemplatesPiecesAsRendered) {
  struct Row {
    const char* name;
    std::string header;
    // The base path expected from the header before escaping: "/admin/" loses its trailing slash,
    // and the hostile value stays as it is.
    std::string base;
  };
  const std::vector<Row> rows = {
      {"root", "", ""},
      {"prefix", "X-Forwarded-Prefix: /admin/\r\n", "/admin"},
      {"hostile prefix", "X-Forwarded-Prefix: /\"><b>&'\r\n", "/\"><b>&'"},
  };
  // The handler's fixed pieces, every fixed byte of the page among them (addresses as the page's own
  // code sees them: a literal's address in this file may differ).
  Request plain;
  // Must run before dashboard_page, which answers 500 when the request has no base path.
  base_path_middleware(plain);
  Response reference = dashboard_page(plain);
  std::vector<std::string_view> fixed;
  std::size_t fixed_bytes = 0, large_bytes = 0;
  for (std::size_t i = 0; i < reference.piece_count(); ++i) {
    if (!reference.piece(i).is_static) continue;
    fixed.push_back(reference.piece(i).text);
    fixed_bytes += fixed.back().size();
    // Only pieces of at least kPieceByReference bytes are expected to leave from the template's
    // own memory, so they are summed apart from the smaller ones.
    if (fixed.back().size() >= HttpSession::kPieceByReference) large_bytes += fixed.back().size();
  }
  // If the collected pieces did not add up to the whole fixed text, the address check below would
  // cover only part of the page and could pass wrongly.
  ASSERT_EQ(fixed_bytes, page_template::kFixedBytes);
  ASSERT_GT(large_bytes, page_template::kFixedBytes * 3 / 4);
  // Tells whether an address lies within one of the fixed pieces. The end is excluded, so a
  // neighbouring object that starts right behind a piece does not count.
  auto in_template = [&](const void* p) {
    for (auto piece : fixed)
      if (p >= piece.data() && p < piece.data() + piece.size()) return true;
    return false;
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string page = IndexTemplate{r.base, std::string(kVersion)}.render();
    Wire w;
    std::string get = "GET / HTTP/1.1\r\n" + r.header + "\r\n";
    // A HEAD between two GETs shows that leaving out one body does not disturb the page that
    // follows.
    std::string req = get + "HEAD / HTTP/1.1\r\n" + r.header + "\r\n" + get;
    auto space = w.session.read_space();
    // All three requests are copied in one go, so the free room has to hold them before memcpy
    // runs.
    ASSERT_GE(space.size(), req.size());
    std::memcpy(space.data(), req.data(), req.size());
    w.session.commit(req.size());

    std::size_t from_template = 0;
    for (const auto& v : w.session.output())
      if (in_template(v.iov_base)) from_template += v.iov_len;
    // Twice, because each GET sends the large pieces once and the HEAD sends none. Exact equality
    // also means that the smaller pieces are not offered from the template.
    EXPECT_EQ(from_template, 2 * large_bytes);

    std::string out;
    // Each round imitates a write that accepts at most 997 bytes and may end inside any vector.
    for (std::size_t cut = 997; w.session.has_output();) {
      std::size_t n = 0;
      for (const auto& v : w.session.output()) {
        // A round can span several vectors: if 900 bytes are already taken, the next one gives at
        // most 97, and the loop then stops.
        std::size_t take = std::min(v.iov_len, cut - n);
        out.append(static_cast<const char*>(v.iov_base), take);
        n += take;
        if (n == cut) break;
      }
      w.session.consume_output(n);
    }
    std::vector<std::string> bodies;
    // Splits the stream by each head's own content-length, so a wrong length or a stray byte puts
    // the following search out of step and fails the test.
    for (std::size_t at = 0; at < out.size();) {
      auto end = out.find("\r\n\r\n", at);
      ASSERT_NE(end, std::string::npos);
      std::string head = out.substr(at, end + 4 - at);
      std::smatch m;
      ASSERT_TRUE(std::regex_search(head, m, std::regex("\r\ncontent-length: (\\d+)\r\n")));
      EXPECT_EQ(std::stoul(m[1]), page.size());
      // The HEAD answer states the full page size but carries no bytes, so the next head starts
      // straight after its blank line.
      std::size_t len = bodies.size() == 1 ? 0 : page.size();  // the second is the HEAD
      bodies.push_back(out.substr(end + 4, len));
      at = end + 4 + len;
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{page, "", page}));
  }
}

// A session back in the pool keeps no more than a fixed amount beyond an idle one, however large the
// burst it served: thousands of fields, or a long pipeline of answers, leave nothing behind.
TEST(HttpSessionTest, ResetGivesBackWhatABurstGrew) {
  std::string fields = "GET /css/dashboard.css HTTP/1.1\r\n";
  for (int i = 0; i < 10000; ++i) fields += "a: b\r\n";
  fields += "\r\n";
  std::string four_more;
  for (int i = 0; i < 4; ++i) four_more += "GET /css/dashboard.css HTTP/1.1\r\n\r\n";
  std::string small_answers, file_answers;
  for (int i = 0; i < 1500; ++i) small_answers += "GET /health HTTP/1.1\r\n\r\n";
  for (int i = 0; i < 1000; ++i) file_answers += "GET /css/dashboard.css HTTP/1.1\r\n\r\n";
  struct Row {
    const char* name;
    std::string bytes;
    std::size_t answers;
  };
  const std::vector<Row> rows = {
      {"ten thousand fields", fields + four_more, 5},
      {"pipelined small answers", small_answers, 1500},
      {"pipelined file answers", file_answers, 1000},
  };
  Wire idle;
  idle.feed("GET /css/dashboard.css HTTP/1.1\r\n\r\n");
  idle.session.reset();
  const std::size_t base = idle.session.retained_bytes();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Wire w;
    // All of it in one read, as a socket with a full receive queue hands it over.
    for (std::string_view rest = r.bytes; !rest.empty();) {
      auto space = w.session.read_space();
      std::size_t n = std::min(space.size(), rest.size());
      std::memcpy(space.data(), rest.data(), n);
      rest.remove_prefix(n);
      w.session.commit(n);
    }
    ASSERT_GT(w.session.retained_bytes(), 4 * HttpSession::kPooledSpare);
    std::string out;
    w.drain(out);
    EXPECT_EQ(status_lines(out).size(), r.answers);
    const std::size_t held = w.session.retained_bytes();
    const std::size_t given = w.session.reset();
    EXPECT_LE(w.session.retained_bytes(), base + HttpSession::kPooledSpare);
    // the loop's trimming counts on the figure reset() reports
    EXPECT_EQ(given, held - w.session.retained_bytes());
    EXPECT_EQ(status_lines(w.feed("GET /health HTTP/1.1\r\n\r\n")), (std::vector<std::string>{"HTTP/1.1 200 OK"}));
  }
}

// What a peer sees for a byte stream, cut into two reads at `cut` (0: one read), then its end.
struct Seen {
  std::string bytes;
  bool closing;
  bool error;
  bool operator==(const Seen&) const = default;
  friend void PrintTo(const Seen& s, std::ostream* os) {
    *os << (s.closing ? "closing" : "open") << (s.error ? ", error: " : ": ") << ::testing::PrintToString(s.bytes);
  }
};
Seen seen_after(std::string_view input, std::size_t cut) {
  Wire w;
  const std::size_t first = cut == 0 ? input.size() : cut;
  std::string out = w.feed(input.substr(0, first));
  out += w.feed(input.substr(first));
  w.session.end_of_input();
  w.drain(out);
  return {strip_date(out), w.session.closing(), static_cast<bool>(w.session.error())};
}

// However the reads cut a request head, the peer gets what it gets when the head comes in one read:
// a malformed head without the blank line that ends a well-formed one gets its 400 as soon as its
// bytes show it is malformed, not only once 64 KiB have come or the peer has left.
TEST(HttpSessionTest, AnswerDoesNotDependOnHowTheHeadIsCut) {
  const std::string big_pad = "X-Pad: " + std::string(6000, 'p') + "\r\n";
  const std::vector<std::pair<const char*, std::string>> rows = {
      {"bare LF line ends", "GET /health HTTP/1.1\nHost: x\n\n"},
      {"bare LF after the request line", "GET /health HTTP/1.1\r\nHost: x\n\n"},
      {"bad field name", "GET /health HTTP/1.1\r\nHo st: x\r\n"},
      {"control character in the target", std::string("GET /he\x01lth HTTP/1.1\r\n", 23)},
      {"bare LF after a large head", "GET /health HTTP/1.1\r\n" + big_pad + big_pad + "Host: x\n\n"},
      {"well-formed, then a bare LF head", "GET /health HTTP/1.1\r\n\r\nGET /nope HTTP/1.1\nHost: x\n\n"},
      {"unfinished but well-formed", "GET /health HTTP/1.1\r\nHost: x\r\n"},
  };
  for (const auto& [name, input] : rows) {
    SCOPED_TRACE(name);
    const Seen whole = seen_after(input, 0);
    const std::size_t step = input.size() > 1000 ? 331 : 1;
    for (std::size_t cut = 1; cut < input.size(); cut += step) {
      SCOPED_TRACE(cut);
      ASSERT_EQ(seen_after(input, cut), whole);
    }
  }
  // The case as a peer sends it: the method, a pause, the rest; no end of input needed.
  Wire w;
  std::string out = w.feed("GET ");
  out += w.feed("/health HTTP/1.1\nHost: x\n\n");
  EXPECT_EQ(status_lines(out), (std::vector<std::string>{"HTTP/1.1 400 Bad Request"}));
  EXPECT_TRUE(w.session.closing());
}

// A head that comes whole in one read is answered without the full parser when it is plain; one
// cut anywhere goes through the full parser. Heads at the edges of the plain form (blanks around
// values, folded lines, the framing fields, odd versions and characters) must be answered alike
// both ways: the page shows the prefix it was given, so the field values show in the answers too.
TEST(HttpSessionTest, PlainHeadsAreAnsweredAsTheFullParserAnswersThem) {
  const std::string page = "GET / HTTP/1.1\r\nHost: x\r\n";
  const std::vector<std::pair<const char*, std::string>> rows = {
      {"plain", "GET /health HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n"},
      {"no fields, 1.0", "GET /health HTTP/1.0\r\n\r\n"},
      {"blanks around a value", page + "X-Forwarded-Prefix: \t /a\tb  \t\r\n\r\n"},
      {"empty values", page + "X-Forwarded-Prefix:\r\nX-Vorn-Context:   \r\n\r\n"},
      {"bytes above 0x7f in a value", page + "X-Forwarded-Prefix: /\xc3\xa9\r\n\r\n"},
      {"folded line", page + "X-Forwarded-Prefix: /a\r\n /b\r\n\r\n"},
      {"folded with a tab", page + "X-Forwarded-Prefix: /a\r\n\t/b\r\n\r\n"},
      {"first of two prefixes", page + "x-forwarded-prefix: /one\r\nX-FORWARDED-PREFIX: /two\r\n\r\n"},
      {"connection close", "GET /health HTTP/1.1\r\nConnection: close\r\n\r\nGET /health HTTP/1.1\r\n\r\n"},
      {"1.0 keep-alive", "GET /health HTTP/1.0\r\nconnection: Keep-Alive\r\n\r\nGET /nope HTTP/1.0\r\n\r\n"},
      {"proxy-connection", "GET /health HTTP/1.1\r\nProxy-Connection: close\r\n\r\n"},
      {"content-length body", "POST /health HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /health HTTP/1.1\r\n\r\n"},
      {"chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\nGET /nope HTTP/1.1\r\n\r\n"},
      {"upgrade", "GET /health HTTP/1.1\r\nUpgrade: websocket\r\n\r\n"},
      {"version 1.2", "GET /health HTTP/1.2\r\n\r\n"},
      {"version 2.0", "GET /health HTTP/2.0\r\n\r\n"},
      {"lower-case version", "GET /health http/1.1\r\n\r\n"},
      {"two spaces after the method", "GET  /health HTTP/1.1\r\n\r\n"},
      {"space after the version", "GET /health HTTP/1.1 \r\n\r\n"},
      {"lower-case method", "get /health HTTP/1.1\r\n\r\n"},
      {"other method", "PATCH /health HTTP/1.1\r\n\r\n"},
      {"bytes above 0x7f in the target", "GET /css/\xff\xfe HTTP/1.1\r\n\r\n"},
      {"DEL in the target", "GET /he\x7flth HTTP/1.1\r\n\r\n"},
      {"DEL in a value", "GET /health HTTP/1.1\r\nX: a\x7f\r\n\r\n"},
      {"NUL in a value", std::string("GET /health HTTP/1.1\r\nX: a") + '\0' + "b\r\n\r\n"},
      {"CR alone in a value", "GET /health HTTP/1.1\r\nX: a\rb\r\n\r\n"},
      {"space before the colon", "GET /health HTTP/1.1\r\nHost : x\r\n\r\n"},
      {"separator in a name", "GET /health HTTP/1.1\r\nX(y): z\r\n\r\n"},
      {"empty name", "GET /health HTTP/1.1\r\n: z\r\n\r\n"},
      {"CR without LF ending the head", "GET /health HTTP/1.1\r\nX: y\r\n\rX"},
      {"plain ones, then a bad one", "GET /health HTTP/1.1\r\n\r\nHEAD / HTTP/1.1\r\n\r\nGET /x HTTP/1.1\nHost: x\n\n"},
      {"a head over the plain length", "GET /health HTTP/1.1\r\nX-Pad: " + std::string(9000, 'p') + "\r\n\r\n"},
  };
  for (const auto& [name, input] : rows) {
    SCOPED_TRACE(name);
    const Seen whole = seen_after(input, 0);
    EXPECT_NE(whole.bytes, "");
    const std::size_t step = input.size() > 1000 ? 997 : 1;
    for (std::size_t cut = 1; cut < input.size(); cut += step) {
      SCOPED_TRACE(cut);
      ASSERT_EQ(seen_after(input, cut), whole);
    }
  }
}

// Empty lines before a request line (CRLF or a bare LF, as after a body) are passed over, a few of
// them; one more is a malformed request. However the reads cut them.
TEST(HttpSessionTest, AFewBlankLinesBeforeARequestAreIgnored) {
  const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string four, five;
  for (unsigned i = 0; i < HttpSession::kBlankLinesIgnored; ++i) four += i % 2 ? "\n" : "\r\n";
  five = four + "\r\n";
  struct Row {
    const char* name;
    std::string input;
    std::vector<std::string> statuses;
  };
  const std::vector<Row> rows = {
      {"one CRLF", "\r\n" + health, {"HTTP/1.1 200 OK"}},
      {"one LF", "\n" + health, {"HTTP/1.1 200 OK"}},
      {"the most ignored", four + health, {"HTTP/1.1 200 OK"}},
      {"one too many", five + health, {"HTTP/1.1 400 Bad Request"}},
      {"between requests, after a body",
       "POST /health HTTP/1.1\r\nContent-Length: 2\r\n\r\nab\r\n" + health + "\n" + health,
       {"HTTP/1.1 405 Method Not Allowed", "HTTP/1.1 200 OK", "HTTP/1.1 200 OK"}},
      {"a CR that begins no line", "\rGET /health HTTP/1.1\r\n\r\n", {"HTTP/1.1 400 Bad Request"}},
      {"blank lines, then the HTTP/2 preface", "\r\nPRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", {"HTTP/1.1 400 Bad Request"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const Seen whole = seen_after(r.input, 0);
    EXPECT_EQ(status_lines(whole.bytes), r.statuses);
    for (std::size_t cut = 1; cut < r.input.size(); ++cut) {
      SCOPED_TRACE(cut);
      ASSERT_EQ(seen_after(r.input, cut), whole);
    }
  }
  // Blank lines alone, and the peer leaving after them, are a clean end.
  Wire w;
  EXPECT_EQ(w.feed("\r\n\n"), "");
  EXPECT_TRUE(w.session.quiet());
  w.session.end_of_input();
  EXPECT_FALSE(w.session.error());
}

}  // namespace
}  // namespace vorn::admin
