// Hostile clients, each against a daemon that keeps serving a steady load on other connections.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "daemon_harness.hpp"
#include "fault_support.hpp"
#include "load_client.hpp"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

const std::string kHealth = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kHealthBody = health_body();

// The flags are read first so that O_NONBLOCK is added to those already set.
void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Every answer in bytes, in order; false when they do not parse.
bool answers_in(const std::string& bytes, std::vector<AnswerReader::Answer>& out) {
  std::size_t at = 0;
  AnswerReader::Answer a{};
  bool bad = false;
  while (AnswerReader::next(bytes, at, a, bad)) out.push_back(a);
  // Bytes left behind the last whole answer, such as one that was cut off, make the result false
  // too.
  return !bad && at == bytes.size();
}

// Surrounds each test with a daemon, 32 connections of steady load driven from a second thread,
// and one idle bystander connection. The test body acts as the hostile client, and TearDown then
// judges whether the load suffered. stop_ and counters_ are shared with the load thread.
class HostileTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kLoadConnections = 32;

  void SetUp() override {
    daemon_ = std::make_unique<Daemon>(Env{{"SPDLOG_LEVEL", "vorn_browser_admin=debug"}});
    sock_ = daemon_->default_socket();
    ASSERT_TRUE(daemon_->wait_ready(sock_));
    load_ = std::make_unique<LoadClient>(sock_, kLoadConnections);
    // A failed ASSERT leaves SetUp early and skips the test body, but TearDown still runs. That is
    // why TearDown tests joinable(), load_ and daemon_ before using them.
    ASSERT_EQ(load_->connected(), kLoadConnections) << load_->connect_error();
    load_thread_ = std::thread([this] { load_->run(kHealth, 200, kHealthBody, UINT64_MAX, 1, counters_, &stop_); });
    // Waiting for a first answer proves the load is flowing before the baseline in
    // answered_at_start_ is taken.
    ASSERT_TRUE(wait_until([&] { return counters_.answered.load() > 0; }));
    bystander_ = std::make_unique<Client>(sock_);
    answered_at_start_ = counters_.answered.load();
  }

  void TearDown() override {
    // Read before the load is told to stop, so that answers arriving while it winds down do not
    // pass for progress during the test.
    const auto answered = counters_.answered.load();
    stop_ = true;
    // The join has to come before the counters are judged, since the load thread may still be
    // writing them. Destroying a std::thread that is still joinable would also end the test
    // program.
    if (load_thread_.joinable()) load_thread_.join();
    EXPECT_EQ(counters_.failed.load(), 0u) << "the steady load on other connections failed: " << counters_.first_failure;
    if (load_) {
      EXPECT_GT(answered, answered_at_start_) << "the other connections got no answer during the test";
    }
    if (daemon_) {
      // The daemon goes last: stopped earlier, it would cut off the load and its shutdown would
      // show up as failed requests.
      auto e = daemon_->stop(SIGTERM);
      EXPECT_EQ(e.status, 0) << e.err;
    }
  }

  // A keep-alive connection opened before the hostile client must still be answered at once.
  void expect_bystander_served() {
    // The same connection serves each call, so the answer must be read here in full or the next
    // call would receive it instead.
    bystander_->send(kHealth);
    auto r = bystander_->read_responses(1);
    ASSERT_EQ(r.size(), 1u) << "the bystander connection got no answer";
    EXPECT_EQ(status_of(r[0]), 200);
  }

  std::unique_ptr<Daemon> daemon_;
  fs::path sock_;
  std::unique_ptr<LoadClient> load_;
  LoadCounters counters_;
  std::atomic<bool> stop_{false};
  std::thread load_thread_;
  std::unique_ptr<Client> bystander_;
  std::uint64_t answered_at_start_ = 0;
};

// One raw request and the outcome it must have. When closes is false the connection has to survive
// and answer another request; an empty body means the body is not compared.
struct Hostile {
  const char* name;
  std::string bytes;
  int status;
  bool closes;            // the daemon ends the connection after its answer
  const char* body = "";  // expected body, when it matters
};

// Each field takes 111 to 113 bytes when value_len is 100 and n is at most 1000, so fields(700,
// 100) makes 78,990 bytes, well over 64 KiB.
std::string fields(std::size_t n, std::size_t value_len) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "X-Pad-" + std::to_string(i) + ": " + std::string(value_len, 'v') + "\r\n";
  return s;
}

TEST_F(HostileTest, MalformedRequestsGetA4xxAndNothingLeaksIntoTheNextRequest) {
  const char* kBadUtf8 = "Invalid URL: Invalid UTF-8 in `path`";
  // Rows holding a NUL use the s suffix, because a plain literal converted to std::string would
  // end at the first zero byte. Literals such as "\x7f" "alth" are split because a hex escape
  // takes in as many hex digits as follow it, and the a would become part of the number. Rows that
  // break the message syntax or a size limit expect the connection to close; those with a readable
  // request and a bad path or method expect it to stay open.
  const std::vector<Hostile> rows = {
      {"request line over 64 KiB", "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\n\r\n", 431, true},
      {"request line of 60 KiB still fits", "GET /" + std::string(60000, 'a') + " HTTP/1.1\r\n\r\n", 404, false},
      {"header section over 64 KiB", "GET /health HTTP/1.1\r\n" + fields(700, 100) + "\r\n", 431, true},
      {"one field over 64 KiB", "GET /health HTTP/1.1\r\nX-Big: " + std::string(70000, 'v') + "\r\n\r\n", 431, true},
      {"Content-Length then Transfer-Encoding",
       "POST /health HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, true},
      {"Transfer-Encoding then Content-Length",
       "POST /health HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n", 400, true},
      {"Transfer-Encoding chunked twice",
       "POST /health HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, true},
      {"two different Content-Lengths", "POST /health HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
       400, true},
      // The same length twice frames the message the same way; the body must not be read as a request.
      {"the same Content-Length twice", "POST /health HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nGET /",
       405, false},
      {"Content-Length not a number", "POST /health HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400, true},
      {"Content-Length negative", "POST /health HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400, true},
      {"Content-Length with a sign", "POST /health HTTP/1.1\r\nContent-Length: +5\r\n\r\nhello", 400, true},
      {"Content-Length with a space inside", "POST /health HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n", 400, true},
      {"Content-Length past 64 bits", "POST /health HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400,
       true},
      {"chunk size not hex", "POST /health HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400, true},
      {"bare LF line ends", "GET /health HTTP/1.1\nHost: x\n\n", 400, true},
      {"bare LF after a field", "GET /health HTTP/1.1\r\nHost: x\n\r\n", 400, true},
      {"bare CR inside a field", "GET /health HTTP/1.1\r\nX: a\rb\r\n\r\n", 400, true},
      {"NUL in the method", "G\0T /health HTTP/1.1\r\n\r\n"s, 400, true},
      {"NUL in the target", "GET /hea\0lth HTTP/1.1\r\n\r\n"s, 400, true},
      {"NUL in a field name", "GET /health HTTP/1.1\r\nX\0Y: a\r\n\r\n"s, 400, true},
      {"NUL in a field value", "GET /health HTTP/1.1\r\nX: a\0b\r\n\r\n"s, 400, true},
      {"0x01 in a field value", "GET /health HTTP/1.1\r\nX: a\x01" "b\r\n\r\n", 400, true},
      {"ESC in the target", "GET /he\x1b" "alth HTTP/1.1\r\n\r\n", 400, true},
      {"DEL in the target", "GET /he\x7f" "alth HTTP/1.1\r\n\r\n", 400, true},
      {"DEL in a field value", "GET /health HTTP/1.1\r\nX: a\x7f" "b\r\n\r\n", 400, true},
      {"tab in the target", "GET /he\talth HTTP/1.1\r\n\r\n", 400, true},
      {"space before a field's colon", "GET /health HTTP/1.1\r\nX : a\r\n\r\n", 400, true},
      {"unknown HTTP version", "GET /health HTTP/9.9\r\n\r\n", 400, true},
      {"no HTTP version", "GET /health\r\n\r\n", 400, true},
      {"method with a separator", "G(T /health HTTP/1.1\r\n\r\n", 400, true},
      {"percent-encoded NUL in an asset path", "GET /static/%00 HTTP/1.1\r\n\r\n", 404, false, "Not found"},
      {"percent-encoded NUL after an asset name", "GET /static/css/dashboard.css%00 HTTP/1.1\r\n\r\n", 404, false,
       "Not found"},
      {"overlong UTF-8 slash in an asset path", "GET /static/%C0%AF HTTP/1.1\r\n\r\n", 400, false, kBadUtf8},
      {"overlong UTF-8 dots and slashes", "GET /css/%C0%AE%C0%AE%C0%AF%C0%AE%C0%AE%C0%AFetc HTTP/1.1\r\n\r\n", 400,
       false, kBadUtf8},
      {"three-byte overlong UTF-8 slash", "GET /static/%E0%80%AF HTTP/1.1\r\n\r\n", 400, false, kBadUtf8},
      {"UTF-16 surrogate in UTF-8", "GET /static/%ED%A0%80 HTTP/1.1\r\n\r\n", 400, false, kBadUtf8},
      {"encoded parent directories", "GET /static/..%2F..%2F..%2Fetc%2Fpasswd HTTP/1.1\r\n\r\n", 404, false,
       "Not found"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh connection for each row keeps one row's leftovers from affecting the next.
    Client c(sock_);
    ASSERT_TRUE(c.connected());
    c.send(row.bytes);
    if (row.closes) {
      auto all = c.read_to_close();
      std::vector<AnswerReader::Answer> answers;
      EXPECT_TRUE(answers_in(all, answers)) << all;
      // More than one answer would mean that the bytes behind the refused request were read as a
      // request of their own.
      ASSERT_EQ(answers.size(), 1u) << all;
      EXPECT_EQ(status_of(all), row.status) << all;
      EXPECT_EQ(header_of(all, "connection"), "close");
    } else {
      auto r = c.read_responses(1);
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(status_of(r[0]), row.status) << r[0];
      if (*row.body) {
        EXPECT_EQ(body_of(r[0]), row.body);
      }
      // The connection goes on, framed where the request ended.
      c.send(kHealth);
      // This shows where the daemon thinks the last request ended. Had it left the five-byte body
      // "GET /" of the repeated Content-Length row unread, it would see "GET /GET /health" here
      // and not answer 200.
      auto next = c.read_responses(1);
      ASSERT_EQ(next.size(), 1u);
      EXPECT_EQ(status_of(next[0]), 200) << next[0];
    }
    expect_bystander_served();
    std::printf("[  ANSWER  ] %-42s -> %d%s\n", row.name, row.status, row.closes ? ", connection closed" : "");
  }
}

// With the whole pipeline in the socket, request heads keep straddling reads.
TEST_F(HostileTest, HugePipelineIsAnsweredInOrder) {
  const std::size_t kRequests = 100000;
  const std::string kMissing = "GET /nope HTTP/1.1\r\n\r\n";
  std::string out;
  // Even requests expect 200 and odd ones 404, so a lost, doubled or swapped answer breaks the
  // pattern.
  for (std::size_t i = 0; i < kRequests; ++i) out += i % 2 ? kMissing : kHealth;
  Client c(sock_);
  ASSERT_TRUE(c.connected());
  // Sending and receiving have to be interleaved: a blocking send of the whole pipeline could wait
  // for ever once the answers fill the buffers in the other direction.
  set_nonblocking(c.fd());
  std::size_t out_at = 0, in_at = 0, answered = 0, in_order = 0;
  std::string in, first_wrong;
  std::vector<char> chunk(65536);
  while (answered < kRequests) {
    // POLLOUT is asked for only while bytes remain to be sent. A writable socket would otherwise
    // wake poll at once each time, and the 10 second limit could never detect a stall.
    pollfd p{c.fd(), static_cast<short>(POLLIN | (out_at < out.size() ? POLLOUT : 0)), 0};
    ASSERT_GT(::poll(&p, 1, 10000), 0) << "stalled after " << answered << " answers";
    if (p.revents & POLLOUT) {
      ssize_t n = ::send(c.fd(), out.data() + out_at, out.size() - out_at, MSG_NOSIGNAL);
      if (n > 0) out_at += static_cast<std::size_t>(n);
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(c.fd(), chunk.data(), chunk.size(), 0);
      ASSERT_GT(n, 0) << "closed after " << answered << " answers";
      in.append(chunk.data(), static_cast<std::size_t>(n));
      AnswerReader::Answer a{};
      bool bad = false;
      while (AnswerReader::next(in, in_at, a, bad)) {
        // answered is the index of the current answer, so its parity gives the status that request
        // must have.
        if (a.status == (answered % 2 ? 404 : 200))
          ++in_order;
        else if (first_wrong.empty())
          first_wrong = "answer #" + std::to_string(answered) + " is " + std::to_string(a.status);
        ++answered;
      }
      ASSERT_FALSE(bad);
      // Parsed answers are dropped while the start of an unfinished one stays for the next recv to
      // complete. The offset goes back to 0 because the remaining bytes have moved to the front.
      in.erase(0, in_at);
      in_at = 0;
    }
  }
  EXPECT_EQ(out_at, out.size());
  EXPECT_EQ(answered, kRequests);
  EXPECT_EQ(in_order, kRequests) << first_wrong;
  expect_bystander_served();
  std::printf("[  FIGURE  ] %zu pipelined requests on one connection, %zu answered in order\n", kRequests, in_order);
}

// Works in stages: learn the size of a full answer, send until the socket takes no more, check
// that other connections are served, then read everything and check that no answer was lost or
// shortened.
TEST_F(HostileTest, ClientThatNeverReadsStallsOnlyItsOwnConnection) {
  const std::string kCss = "GET /css/bootstrap.min.css HTTP/1.1\r\n\r\n";
  std::size_t css_len = 0;
  {
    Client probe(sock_);
    probe.send(kCss);
    auto r = probe.read_responses(1);
    ASSERT_EQ(r.size(), 1u);
    css_len = body_of(r[0]).size();
    // The answers must dwarf the 39-byte request, or the stall would not come after a modest
    // number of requests.
    ASSERT_GT(css_len, 100000u);
  }

  Client hog(sock_);
  ASSERT_TRUE(hog.connected());
  int small = 16384;  // small buffers fill after a few requests
  ::setsockopt(hog.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(hog.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  set_nonblocking(hog.fd());
  std::string burst;
  for (int i = 0; i < 64; ++i) burst += kCss;
  std::size_t sent = 0;
  const std::size_t kBound = 64u << 20;  // an unbounded intake would mean unbounded memory in the daemon
  // Returns true when the socket is full, which is the stall being looked for. It returns false at
  // the 64 MiB bound or on any other send error.
  auto fill = [&] {
    for (;;) {
      // A send may stop in the middle of a request, so the next one resumes at that exact byte.
      // With a burst of 64 * 39 = 2496 bytes and 3000 sent, it goes on at offset 504, and the
      // stream stays an unbroken repetition of kCss.
      const std::size_t at = sent % burst.size();
      ssize_t n = ::send(hog.fd(), burst.data() + at, burst.size() - at, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        if (sent >= kBound) return false;
        continue;
      }
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  };
  ASSERT_TRUE(fill()) << "the daemon keeps reading from a client that reads none of its answers";
  // Once the first answer arrives the daemon is writing to us, and the answers to what it has read
  // outgrow its socket buffer: it reads nothing more, so the second fill ends for good.
  pollfd first{hog.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&first, 1, 10000), 1) << "no answer to a client that sent " << sent << " bytes";
  ASSERT_TRUE(fill()) << "the daemon keeps reading from a client that reads none of its answers";

  // While the hog's connection is stuck, everybody else is served in full.
  expect_bystander_served();
  {
    Client other(sock_);
    other.send(kCss);
    auto r = other.read_responses(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(body_of(r[0]).size(), css_len);
  }
  {
    Client other(sock_);
    std::string many;
    for (int i = 0; i < 1000; ++i) many += kHealth;
    other.send(many);
    EXPECT_EQ(other.read_responses(1000).size(), 1000u);
  }
  // This byte is not added to sent, as the send is expected to fail; the sums below depend on sent
  // being exact.
  EXPECT_LT(::send(hog.fd(), kCss.data(), 1, MSG_NOSIGNAL), 0) << "the hog's connection was not stalled";

  // Once it reads, the hog gets every answer it asked for, in full.
  const std::size_t requests = (sent + kCss.size() - 1) / kCss.size();
  // Rounding up counts a request that was partly sent. With 100 bytes sent, (100 + 38) / 39 gives
  // 3 requests, and 117 - 100 leaves 17 bytes to finish the third.
  std::size_t finish = requests * kCss.size() - sent;  // the rest of a request cut short by the full socket
  std::string in;
  std::size_t in_at = 0, answered = 0, whole = 0;
  std::vector<char> chunk(65536);
  while (answered < requests) {
    // Here too POLLOUT is dropped once the last request is complete, so that poll waits for
    // answers alone.
    pollfd p{hog.fd(), static_cast<short>(POLLIN | (finish ? POLLOUT : 0)), 0};
    ASSERT_GT(::poll(&p, 1, 10000), 0) << "stalled after " << answered << " of " << requests << " answers";
    if ((p.revents & POLLOUT) && finish) {
      // Counting back from the end of kCss finds the unsent tail: with 17 bytes left it starts at
      // offset 22, and a partial send simply moves the start forward.
      ssize_t n = ::send(hog.fd(), kCss.data() + kCss.size() - finish, finish, MSG_NOSIGNAL);
      if (n > 0) finish -= static_cast<std::size_t>(n);
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(hog.fd(), chunk.data(), chunk.size(), 0);
      ASSERT_GT(n, 0) << "closed after " << answered << " answers";
      in.append(chunk.data(), static_cast<std::size_t>(n));
      AnswerReader::Answer a{};
      bool bad = false;
      while (AnswerReader::next(in, in_at, a, bad)) {
        ++answered;
        // An answer counts as whole only if it has status 200 and the body length the probe
        // measured, so a truncated or mixed-up one shows as a shortfall against requests.
        whole += a.status == 200 && a.body_len == css_len;
      }
      ASSERT_FALSE(bad);
      in.erase(0, in_at);
      in_at = 0;
    }
  }
  EXPECT_EQ(whole, requests);
  std::printf("[  FIGURE  ] a client that never read stalled after %zu requests; others served meanwhile; "
              "%zu full answers once it read\n",
              requests, whole);
}

// The parser consumes a start line before the fields are complete; the buffer may then be compacted
// or regrown before the request is answered. Seen before the fix: method "TTP", target "1.1\r\n\r\n",
// and a heap-use-after-free once the head outgrew the first buffer.
TEST_F(HostileTest, RequestHeadSpanningReadsIsAnsweredForItsOwnBytes) {
  struct Row {
    const char* name;
    std::vector<std::string> requests;  // sent at once; the last but one is under test
    int status;
    const char* body_part;
  };
  const std::string pad_start = "GET /health HTTP/1.1\r\nX-Pad: ";
  auto padded = [&](std::size_t total) {
    // Pads a /health request to exactly total bytes, the 4 being the two line ends that close the
    // head. For 8168 bytes that is 8168 - 29 - 4 = 8135 letters, and total must be at least 33.
    return pad_start + std::string(total - pad_start.size() - 4, 'p') + "\r\n\r\n";
  };
  // The 200 fields add 22,490 bytes, far more than one 8 KiB read. The prefix field comes first so
  // that it has to survive the buffer growing; the daemon shows it back in the page's base href.
  const std::string big_head = "GET / HTTP/1.1\r\nX-Forwarded-Prefix: /admin\r\n" + fields(200, 100) + "\r\n";
  // In the first row the padding leaves 24 bytes of an 8 KiB read, which hold the 22-byte start
  // line of /health and two bytes of its next field.
  const std::vector<Row> rows = {
      // Reads take 8 KiB: /health's start line ends the first read and the third request overwrites
      // the place where it stood when the buffer is compacted.
      {"start line ends the first read", {padded(8192 - 24), kHealth, padded(8192)}, 200, "\"status\":\"ok\""},
      {"head outgrows the first buffer", {big_head, kHealth}, 200, "<base href=\"/admin/\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Client c(sock_);
    std::string all;
    for (const auto& r : row.requests) all += r;
    c.send(all);
    auto r = c.read_responses(row.requests.size());
    ASSERT_EQ(r.size(), row.requests.size());
    // The last but one is index 1 of three requests in the first row and index 0 of two in the
    // second. The request behind it brings in the further bytes that could overwrite its head.
    const auto& answer = r[r.size() - 2];
    EXPECT_EQ(status_of(answer), row.status) << answer.substr(0, 300);
    EXPECT_NE(body_of(answer).find(row.body_part), std::string::npos) << answer.substr(0, 300);
    expect_bystander_served();
  }
}

// A request whose Transfer-Encoding does not end in chunked has no determinable length: reading on
// would let a proxy that frames it differently smuggle a request past it.
TEST_F(HostileTest, UnframeableTransferEncodingIsRefused) {
  // The three values cover a coding without chunked, chunked that is not last, and identity, none
  // of which marks where the body ends.
  for (const char* te : {"gzip", "chunked, gzip", "identity"}) {
    SCOPED_TRACE(te);
    Client c(sock_);
    // The GET behind the head is bait: if the daemon took it for a request, a second answer would
    // follow the 400.
    c.send("POST /health HTTP/1.1\r\nTransfer-Encoding: " + std::string(te) +
           "\r\n\r\nGET /nope HTTP/1.1\r\n\r\n");
    // Returns once the daemon ends the connection, so the count below covers all it sent.
    auto all = c.read_to_close();
    std::vector<AnswerReader::Answer> answers;
    answers_in(all, answers);
    EXPECT_EQ(answers.size(), 1u) << all;
    EXPECT_EQ(status_of(all), 400) << all;
    expect_bystander_served();
  }
}

// Over the socket, with a pause between the pieces so that the daemon reads each on its own: the
// answer is the one the whole head gets in one read.
TEST_F(HostileTest, HeadSentInPiecesGetsTheAnswerOfTheWhole) {
  struct Row {
    const char* name;
    std::vector<std::string> pieces;
    int status;
  };
  const std::vector<Row> rows = {
      {"bare LF head cut after the method", {"GET ", "/health HTTP/1.1\nHost: x\n\n"}, 400},
      {"bare LF head cut after the request line", {"GET /health HTTP/1.1\n", "Host: x\n\n"}, 400},
      {"blank lines before the request line", {"\r\n", "\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n"}, 200},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Client c(sock_);
    for (const auto& piece : row.pieces) {
      c.send(piece);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    auto r = c.read_responses(1);
    ASSERT_EQ(r.size(), 1u) << "no answer";
    EXPECT_EQ(status_of(r[0]), row.status) << r[0].substr(0, 300);
    expect_bystander_served();
  }
}

}  // namespace
}  // namespace vorn::test
