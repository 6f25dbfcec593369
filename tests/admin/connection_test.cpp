// The worker's readiness loop over socket pairs: what it serves, how it waits for a full socket and
// for the rest of a request, how it meets a peer's shutdown and its own stop.
#include "connection.hpp"

#include <sys/epoll.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "assets.hpp"
#include "loop_support.hpp"

namespace vorn::admin {
namespace {

using test::Answer;
using test::Client;
using test::get;
using test::send_all;

std::vector<int> statuses(const std::vector<Answer>& answers) {
  std::vector<int> out;
  for (const auto& a : answers) out.push_back(a.status);
  return out;
}

class LoopTest : public ::testing::Test {
 protected:
  void TearDown() override { stop(); }

  void start(ConnectionLoop::System system = ConnectionLoop::real_system()) {
    loop_ = std::make_unique<ConnectionLoop>(system);
    thread_ = std::thread([this] { result_ = loop_->run(); });
  }
  void stop() {
    if (!thread_.joinable()) return;
    loop_->stop();
    thread_.join();
  }

  // A client whose far end the loop has adopted; `before` runs on both ends first.
  std::unique_ptr<Client> connect(const std::function<void(int server, int client)>& before = {}) {
    auto c = std::make_unique<Client>();
    if (before) before(c->server, c->fd);
    EXPECT_TRUE(loop_->adopt(c->server, routes_));
    return c;
  }

  std::shared_ptr<const RouteTable> routes_ = std::make_shared<const RouteTable>();
  std::unique_ptr<ConnectionLoop> loop_;
  std::thread thread_;
  std::error_code result_;
};

TEST_F(LoopTest, AdoptedSocketIsServedAndKeptAlive) {
  start();
  auto c = connect();
  for (int i = 0; i < 2; ++i) {
    send_all(c->fd, get("/health"));
    auto r = c->reader.responses(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, 200);
    EXPECT_NE(r[0].body.find(R"("status":"ok")"), std::string::npos);
  }
}

TEST_F(LoopTest, PipelinedBurstIsAnsweredInOrder) {
  start();
  auto c = connect();
  // Far more than one read buffer of requests, and far more answers than the socket holds.
  const std::pair<const char*, int> kinds[] = {
      {"/health", 200}, {"/nope", 404}, {"/.well-known/vornservice.json", 200}};
  std::string burst;
  std::vector<int> want;
  for (int i = 0; i < 900; ++i) {
    burst += get(kinds[i % 3].first);
    want.push_back(kinds[i % 3].second);
  }
  send_all(c->fd, burst);
  auto r = c->reader.responses(want.size());
  EXPECT_EQ(statuses(r), want);
  ASSERT_EQ(r.size(), want.size());
  EXPECT_NE(r[2].body.find(R"("protocol":"ui")"), std::string::npos) << r[2].body;
}

// A body far larger than the socket's room: the loop writes what fits, waits for EPOLLOUT, and
// resumes where it stopped; a request that arrives meanwhile is read once the output is out, though
// its edge came while the loop was not reading.
TEST_F(LoopTest, ShortWriteResumesOnEpolloutAndThenReadsOn) {
  start();
  auto c = connect([](int server, int) {
    int small = 4096;
    ::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  });
  send_all(c->fd, get("/css/bootstrap.min.css") + get("/") + get("/health"));
  ASSERT_TRUE(c->reader.some_arrived());  // the socket holds a few KiB of a 230 KiB answer
  send_all(c->fd, get("/.well-known/vornservice.json"));
  auto r = c->reader.responses(4);
  EXPECT_EQ(statuses(r), (std::vector<int>{200, 200, 200, 200}));
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].body, find_asset("css/bootstrap.min.css")->contents);
  EXPECT_TRUE(r[1].body.ends_with("</html>")) << r[1].body.substr(r[1].body.size() - 20);
  EXPECT_NE(r[3].body.find(R"("protocol":"ui")"), std::string::npos) << r[3].body;
}

// The peer's last bytes and its end of stream, in one edge (sent before the loop registers the
// socket) or as they come; every complete request is answered before the close.
// A wait that also reports an output event for every connection it has reported before, as a
// peer's read does once the connection has been armed for output. Only for connections that live
// as long as the loop.
std::set<void*> g_reported;
int wait_with_output_events(int epoll_fd, epoll_event* events, int max, int timeout_ms) {
  int n = ::epoll_wait(epoll_fd, events, max, timeout_ms);
  if (n < 0) return n;
  for (int i = 0; i < n; ++i)
    if (events[i].data.ptr) g_reported.insert(events[i].data.ptr);
  for (void* c : g_reported)
    if (n < max) {
      events[n].events = EPOLLOUT;
      events[n++].data.ptr = c;
    }
  return n;
}

// Pipelines whose answers are far more than a connection writes in one turn, on several
// connections read at once: every answer arrives whole, in order, whatever wakes a connection
// while it waits for its next turn.
TEST_F(LoopTest, PipelinesLongerThanATurnAreAllAnswered) {
  g_reported.clear();
  start({&wait_with_output_events, &std::chrono::steady_clock::now});
  const auto css = find_asset("css/bootstrap.min.css")->contents;
  std::string burst;
  for (int i = 0; i < 16; ++i) burst += get("/css/bootstrap.min.css");
  burst += get("/health");
  constexpr int kClients = 3, kRounds = 4;
  std::vector<std::unique_ptr<Client>> clients;
  // Room for more than a turn's share, so that a connection stops for its turn, not for the socket.
  for (int i = 0; i < kClients; ++i)
    clients.push_back(connect([](int server, int) {
      int size = 4 << 20;
      ::setsockopt(server, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }));
  std::vector<std::string> problems(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i)
    threads.emplace_back([&, i] {
      for (int round = 0; round < kRounds && problems[i].empty(); ++round) {
        send_all(clients[i]->fd, burst);
        auto answers = clients[i]->reader.responses(17);
        if (answers.size() != 17)
          problems[i] = "round " + std::to_string(round) + ": " + std::to_string(answers.size()) + " of 17 answers";
        for (std::size_t k = 0; k < answers.size() && problems[i].empty(); ++k)
          if (answers[k].status != 200 || (k < 16 && answers[k].body != css) || (k == 16 && answers[k].body.size() > 200))
            problems[i] = "round " + std::to_string(round) + ", answer " + std::to_string(k) + " is not the one asked";
      }
    });
  for (auto& t : threads) t.join();
  for (const auto& p : problems) EXPECT_EQ(p, "");
  stop();  // before the connections go, as the wait reports them
}

TEST_F(LoopTest, PeerShutdownGetsAnswersToItsLastBytesThenTheEnd) {
  start();
  const std::string long_head = get("/health", "X-Pad: " + std::string(20000, 'p') + "\r\n");
  struct Row {
    const char* name;
    std::string bytes;
    bool shut;          // the client shuts its side after the bytes
    bool before_adopt;  // bytes and shutdown are there before the loop sees the socket
    std::vector<int> want;
  } rows[] = {
      {"request and shutdown in one edge", get("/health"), true, true, {200}},
      {"long request and shutdown in one edge", long_head, true, true, {200}},
      {"two requests, then shutdown", get("/health") + get("/nope"), true, false, {200, 404}},
      {"half a request and shutdown in one edge", "GET /health HTTP/1.1\r\nHo", true, true, {}},
      {"half a request, then shutdown", "GET /health HTTP/1.1\r\nHo", true, false, {}},
      {"a request asking to close", get("/health", "Connection: close\r\n"), false, false, {200}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto send = [&](int client) {
      send_all(client, row.bytes);
      if (row.shut) ::shutdown(client, SHUT_WR);
    };
    std::unique_ptr<Client> c;
    if (row.before_adopt) {
      c = connect([&](int, int client) { send(client); });
    } else {
      c = connect();
      send(c->fd);
    }
    auto r = c->reader.responses(row.want.size());
    EXPECT_EQ(statuses(r), row.want);
    EXPECT_TRUE(c->reader.at_end());
  }
}

TEST_F(LoopTest, StopEndsTheLoopAndClosesItsConnectionsWithIt) {
  start();
  auto served = connect();
  send_all(served->fd, get("/health"));
  ASSERT_EQ(served->reader.responses(1).size(), 1u);
  auto halfway = connect();
  send_all(halfway->fd, "GET /health HTTP/1.1\r\n");

  stop();
  EXPECT_FALSE(result_);
  auto [server, client] = test::socket_pair();
  EXPECT_FALSE(loop_->adopt(server, routes_)) << "a stopped loop took a connection";
  EXPECT_EQ(::fcntl(server, F_GETFD), FD_CLOEXEC) << "a refused descriptor stays the caller's";
  ::close(server);
  ::close(client);

  loop_.reset();
  EXPECT_TRUE(served->reader.at_end());
  EXPECT_TRUE(halfway->reader.at_end());
}

// Time for the partial-request test: it passes only when the loop waits with a deadline, and then at
// once, as if the whole timeout had gone by with nothing to report.
struct SimulatedTime {
  static inline std::mutex mutex;
  static inline std::condition_variable changed;
  static inline std::chrono::steady_clock::time_point now{};
  static inline int last_timeout = 0;
  static inline int deadlines_passed = 0;  // waits with a deadline that ran out
  static inline int settled = 0;           // waits without one, after a deadline ran out

  static void reset() {
    std::lock_guard lock(mutex);
    deadlines_passed = settled = 0;
  }
  static std::chrono::steady_clock::time_point clock() {
    std::lock_guard lock(mutex);
    return now;
  }
  static int wait(int epoll_fd, epoll_event* events, int max_events, int timeout_ms) {
    if (timeout_ms < 0) {
      {
        std::lock_guard lock(mutex);
        if (deadlines_passed > settled) ++settled;
      }
      changed.notify_all();
      return ::epoll_wait(epoll_fd, events, max_events, -1);
    }
    int n = ::epoll_wait(epoll_fd, events, max_events, 0);
    if (n != 0) return n;
    std::lock_guard lock(mutex);
    now += std::chrono::milliseconds(timeout_ms);
    last_timeout = timeout_ms;
    ++deadlines_passed;
    return 0;
  }
  // Until the loop, having let a deadline pass, waits with none.
  static bool wait_settled() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(test::kHangGuardMs), [] { return settled > 0; });
  }
};

// A request that stalls gives back its session's spare room after the grace, without a timer of its
// own: the loop's wait carries the deadline. The bytes it had stay, and the rest completes it.
TEST_F(LoopTest, StalledRequestWaitsOutTheGraceAndStillCompletes) {
  start({&SimulatedTime::wait, &SimulatedTime::clock});
  const std::string pad = "X-Pad: " + std::string(20000, 'p') + "\r\n";
  struct Row {
    const char* name;
    std::string first, rest;
    int status;
  } rows[] = {
      {"head cut short", "GET /health HTTP/1.1\r\nHo", "st: x\r\n\r\n", 200},
      {"head longer than the first buffer", "GET /health HTTP/1.1\r\n" + pad, "\r\n", 200},
      {"chunked body cut short", "POST /health HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
       "lo\r\n0\r\n\r\n", 405},
      {"a whole request, then half of the next", get("/health") + "GET /nope HTTP/1.1\r\n", "\r\n", 404},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SimulatedTime::reset();
    auto c = connect();
    send_all(c->fd, row.first);
    ASSERT_TRUE(SimulatedTime::wait_settled()) << "the loop kept waiting for the stalled request's deadline";
    EXPECT_EQ(SimulatedTime::last_timeout, ConnectionLoop::kPartialRequestGrace.count());
    send_all(c->fd, row.rest);
    auto r = c->reader.responses(row.status == 404 ? 2 : 1);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.back().status, row.status);
  }
}

}  // namespace
}  // namespace vorn::admin
