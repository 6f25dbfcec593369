/*
 * Runs the real daemon as a child process and checks what shows from outside: banner, exit status,
 * stderr, HTTP answers on its Unix socket, and log files. A test starts a Daemon, waits until the
 * socket accepts, talks to it through Client connections, then stops it or waits for it to end by
 * itself. The ServingTest cases share one daemon, so each must leave it able to serve; the other
 * tests start their own. Log files are read after the daemon has ended, when its last records have
 * been written.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "daemon_harness.hpp"

namespace vorn::test {
namespace {

namespace fs = std::filesystem;

// Holds five line ends, counting the empty first and last lines; that is the number
// Daemon::banner() reads for.
std::string banner_for(const std::string& path) {
  return "\nVorn Browser Admin UI\n=====================\nSocket: " + path + "\n\n";
}

// A temporary HOME for a daemon started later; removed with the object.
class TempHome {
 public:
  TempHome() {
    std::string tmpl = (fs::temp_directory_path() / "vorn-probe-XXXXXX").string();
    // mkdtemp replaces the X's in place and creates the directory, so it needs the string's
    // writable buffer, and tmpl holds the real name afterwards.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
  }
  ~TempHome() {
    // With an error_code a failed removal is ignored and does not throw from the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& home() const { return dir_; }
  // Repeats the layout of Daemon::default_socket() below a HOME the test picks itself; the two
  // must change together.
  fs::path default_socket() const { return dir_ / "vorn/var/sockets/vorn_browser/admin.sock"; }

 private:
  fs::path dir_;
};

TEST(ProcessTest, ServesOnDefaultPathAndStopsCleanlyOnSignals) {
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo);
    // The arguments have no effect: even with --help the daemon prints its banner and serves.
    Daemon d({}, {}, {"--help", "ignored"});
    auto sock = d.default_socket();
    EXPECT_EQ(d.banner(), banner_for(sock.string()));
    ASSERT_TRUE(d.wait_ready(sock));
    Client c(sock);
    c.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = c.read_responses(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(body_of(r[0]), health_body());
    auto e = d.stop(signo);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.err, "");
    // symlink_status looks at the path itself. Following links would report a dangling one left
    // behind as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(sock)));
  }
}

TEST(ProcessTest, SocketDirectoryRules) {
  struct Row {
    const char* name;
    // Takes the home as an argument because the temporary path is known only once the row runs.
    std::function<std::map<std::string, std::string>(const fs::path&)> env;
    std::vector<std::string> unset;
    std::function<std::string(const fs::path&)> shown;  // the banner's path
  };
  auto tmp = fs::temp_directory_path();
  const std::vector<Row> rows = {
      {"absolute dir",
       [&](const fs::path& h) {
         return std::map<std::string, std::string>{{"VORN_SOCKET_DIR", (h / "run").string()}};
       },
       {},
       [](const fs::path& h) { return (h / "run/vorn_browser/admin.sock").string(); }},
      {"trailing slash",
       [&](const fs::path& h) {
         // The slash at the end must not show up doubled in the banner, so this row expects the
         // same path as the one before.
         return std::map<std::string, std::string>{{"VORN_SOCKET_DIR", (h / "run").string() + "/"}};
       },
       {},
       [](const fs::path& h) { return (h / "run/vorn_browser/admin.sock").string(); }},
      {"relative dir",
       [](const fs::path&) {
         return std::map<std::string, std::string>{{"VORN_SOCKET_DIR", "rel"}};
       },
       {},
       [](const fs::path&) { return std::string("rel/vorn_browser/admin.sock"); }},
      {"empty dir",
       [](const fs::path&) {
         return std::map<std::string, std::string>{{"VORN_SOCKET_DIR", ""}};
       },
       {},
       [](const fs::path&) { return std::string("vorn_browser/admin.sock"); }},
      {"not utf-8 falls back to HOME",
       [](const fs::path&) {
         // The byte 0xFF never occurs in valid UTF-8. Such a value counts as not set, and the path
         // below HOME is used.
         return std::map<std::string, std::string>{{"VORN_SOCKET_DIR", "/tmp/\xff"}};
       },
       {},
       [](const fs::path& h) { return (h / "vorn/var/sockets/vorn_browser/admin.sock").string(); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TempHome probe;
    auto env = r.env(probe.home());
    // The fallback row needs a HOME known before the start, since its expected path is built from
    // the same directory.
    env["HOME"] = probe.home().string();
    Daemon d(env, r.unset);
    std::string shown = r.shown(probe.home());
    // The daemon runs in its own temporary directory: relative paths land there.
    fs::path actual = fs::path(shown).is_relative() ? d.home() / shown : fs::path(shown);
    EXPECT_EQ(d.banner(), banner_for(shown));
    ASSERT_TRUE(d.wait_ready(actual));
    EXPECT_EQ(d.stop(SIGTERM).status, 0);
  }
}

// Without HOME the logs go under the user database's home directory. nss_wrapper answers that
// lookup from files written here, so the run leaves nothing in the real home of whoever runs it.
TEST(ProcessTest, HomeNotNeededWithSocketDir) {
  // The socket, the looked-up home and the user database get a directory each, so a log found
  // below user_home shows that the lookup led there.
  TempHome sockets, user_home, db;
  // The entry carries the caller's own uid, so a lookup by uid finds it; the sixth field is the
  // home directory. The temporary stream closes at the end of the statement, so the file is
  // complete before the daemon starts.
  std::ofstream(db.home() / "passwd") << "vorn-test:x:" << ::getuid() << ':' << ::getgid() << ":vorn test:"
                                      << user_home.home().string() << ":/bin/sh\n";
  std::ofstream(db.home() / "group") << "vorn-test:x:" << ::getgid() << ":\n";
  Env env{{"VORN_SOCKET_DIR", sockets.home().string()},
          {"LD_PRELOAD", VORN_NSS_WRAPPER},
          {"NSS_WRAPPER_PASSWD", (db.home() / "passwd").string()},
          {"NSS_WRAPPER_GROUP", (db.home() / "group").string()}};
#ifdef __SANITIZE_ADDRESS__
  // The preloaded library comes before ASan's runtime in the daemon's list of libraries.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Added behind the caller's own options, which stay in place.
  env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
#endif
  Daemon d(env, {"HOME"});
  const auto sock = sockets.home() / "vorn_browser/admin.sock";
  ASSERT_TRUE(d.wait_ready(sock));
  EXPECT_EQ(d.stop(SIGTERM).status, 0);
  const auto log = read_day_logs(user_home.home() / "vorn/var/logs/vorn_browser_admin");
  EXPECT_NE(log.find("Starting Vorn Browser Admin UI on unix:" + sock.string()), std::string::npos) << log;
}

// Two ways of failing are told apart. Status 101 stands for a missing HOME or a banner that cannot
// be written; status 1, with "UI server error: ", for a socket that cannot be set up. Without HOME
// the daemon ends before printing anything, while a socket failure comes after the banner.
TEST(ProcessTest, FatalAndStartupErrors) {
  {
    SCOPED_TRACE("no HOME, no socket dir");
    Daemon d({}, {"HOME"});
    auto e = d.wait();
    EXPECT_EQ(e.status, 101);
    EXPECT_TRUE(e.err.starts_with("HOME must be set")) << e.err;
    EXPECT_EQ(e.out, "");
  }
  {
    SCOPED_TRACE("directory at the socket path");
    TempHome probe;
    // The inner directory makes admin.sock a directory with something in it, which cannot be
    // removed the way a stale file can. Binding then meets an existing path, which Linux reports
    // as error 98.
    fs::create_directories(probe.home() / "vorn/var/sockets/vorn_browser/admin.sock/inner");
    Daemon d(Env{{"HOME", probe.home().string()}});
    auto e = d.wait();
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.out, banner_for((probe.home() / "vorn/var/sockets/vorn_browser/admin.sock").string()));
    EXPECT_EQ(e.err, "UI server error: Address already in use (os error 98)\n");
  }
  {
    SCOPED_TRACE("path of 108 bytes or more");
    TempHome probe;
    // A Unix socket address on Linux has room for 108 bytes of path. The 120 letters alone exceed
    // that, however short the temporary directory's name is. The checks leave open which system
    // error is reported.
    std::string dir = (probe.home() / std::string(120, 'd')).string();
    Daemon d(Env{{"HOME", probe.home().string()}, {"VORN_SOCKET_DIR", dir}});
    auto e = d.wait();
    EXPECT_EQ(e.status, 1);
    EXPECT_TRUE(e.err.starts_with("UI server error: ")) << e.err;
    EXPECT_NE(e.err.find("(os error "), std::string::npos) << e.err;
  }
  {
    SCOPED_TRACE("banner to a pipe nobody reads");
    Daemon d({}, {}, {}, /*close_stdout_reader=*/true);
    auto e = d.wait();
    // Status 101 also shows that SIGPIPE did not end the process, which would read as 128 + 13 =
    // 141.
    EXPECT_EQ(e.status, 101);
    EXPECT_NE(e.err.find("stdout"), std::string::npos) << e.err;
    EXPECT_NE(e.err.find("Broken pipe (os error 32)"), std::string::npos) << e.err;
  }
}

TEST(ProcessTest, StaleSocketFileIsReplaced) {
  TempHome probe;
  auto sock = probe.default_socket();
  fs::create_directories(sock.parent_path());
  // An ordinary file at the path would make the bind fail with the address in use, so the daemon
  // has to remove it first. The is_socket check below shows that a socket took its place.
  std::ofstream(sock) << "stale";
  Daemon d(Env{{"HOME", probe.home().string()}});
  ASSERT_TRUE(d.wait_ready(sock));
  EXPECT_TRUE(fs::is_socket(sock));
  EXPECT_EQ(d.stop(SIGTERM).status, 0);
}

// One daemon is started for the whole suite and shared by its tests. None of them may stop it or
// rely on a fresh one, and each opens its own connections.
class ServingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    daemon_ = new Daemon(Env{{"SPDLOG_LEVEL", "vorn_browser_admin=debug"}});
    ASSERT_TRUE(daemon_->wait_ready(daemon_->default_socket()));
  }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  // Sends one request on a connection of its own and returns the answer, or an empty string if the
  // daemon closed without one. HEAD has to be announced to the reader: its Content-Length
  // describes a body that is not sent, and the reader would go on waiting for it.
  static std::string one(const std::string& request) {
    Client c(daemon_->default_socket());
    c.send(request);
    auto r = c.read_responses(1, {request.starts_with("HEAD")});
    return r.empty() ? "" : r[0];
  }
  static Daemon* daemon_;
};
Daemon* ServingTest::daemon_ = nullptr;

TEST_F(ServingTest, RoutesOverTheSocket) {
  struct Row {
    const char* request;
    int status;
    const char* content_type;
    // A lower bound, so an asset's content may change while a cut-off or empty one is still
    // noticed.
    std::size_t min_body;
  };
  // The less plain rows: a query string does not disturb the lookup of an asset; %5C decodes to a
  // backslash, which is accepted between directory and file name; %FF decodes to a byte that is
  // not UTF-8 and gives 400; and names are case-sensitive, as dashboard.css in lower case is
  // served in the next test. An unknown asset gets a text body with its 404, an unknown route none
  // is required for.
  const std::vector<Row> rows = {
      {"GET /health HTTP/1.1\r\n\r\n", 200, "application/json", 10},
      {"GET /.well-known/vornservice.json HTTP/1.1\r\n\r\n", 200, "application/json", 10},
      {"GET / HTTP/1.1\r\nX-Forwarded-Prefix: /admin/\r\n\r\n", 200, "text/html; charset=utf-8", 1000},
      {"GET /css/bootstrap.min.css HTTP/1.1\r\n\r\n", 200, "text/css", 200000},
      {"GET /fonts/bootstrap-icons.woff2?x HTTP/1.1\r\n\r\n", 200, "font/woff2", 100000},
      {"GET /static/js%5Cdashboard.js HTTP/1.1\r\n\r\n", 200, "text/javascript", 1},
      {"GET /css/%FF HTTP/1.1\r\n\r\n", 400, "text/plain; charset=utf-8", 10},
      {"GET /css/Dashboard.css HTTP/1.1\r\n\r\n", 404, "text/plain; charset=utf-8", 9},
      {"GET /nope HTTP/1.1\r\n\r\n", 404, "", 0},
      {"PUT /health HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405, "", 0},
      {"OPTIONS /health HTTP/1.1\r\n\r\n", 200, "", 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.request);
    auto resp = one(r.request);
    EXPECT_EQ(status_of(resp), r.status);
    EXPECT_EQ(header_of(resp, "content-type"), r.content_type);
    EXPECT_GE(body_of(resp).size(), r.min_body);
    EXPECT_EQ(header_of(resp, "access-control-allow-origin"), "*");
    EXPECT_FALSE(header_of(resp, "date").empty());
    // Holds for empty bodies as well, where the header must read 0.
    EXPECT_EQ(header_of(resp, "content-length"), std::to_string(body_of(resp).size()));
  }
  // The prefix was sent with a slash at its end, and the page must carry it with one slash, not
  // two.
  EXPECT_NE(body_of(one("GET / HTTP/1.1\r\nX-Forwarded-Prefix: /admin/\r\n\r\n")).find("<base href=\"/admin/\""),
            std::string::npos);
}

TEST_F(ServingTest, HeadAnswersLikeGetWithoutBody) {
  auto get = one("GET /css/dashboard.css HTTP/1.1\r\n\r\n");
  Client c(daemon_->default_socket());
  // Both requests go out in one send, so a body wrongly sent for HEAD would stand in front of the
  // second status line and spoil it.
  c.send("HEAD /css/dashboard.css HTTP/1.1\r\n\r\nGET /health HTTP/1.1\r\n\r\n");
  auto r = c.read_responses(2, {true, false});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(status_of(r[0]), 200);
  EXPECT_EQ(body_of(r[0]), "");
  EXPECT_EQ(header_of(r[0], "content-length"), header_of(get, "content-length"));
  EXPECT_EQ(status_of(r[1]), 200);  // framing held: the next answer starts where HEAD's ended
}

TEST_F(ServingTest, KeepAlivePipeliningAndHttp10) {
  Client c(daemon_->default_socket());
  std::string burst;
  // Odd positions ask for /health and even ones for an unknown path, so the expected statuses
  // alternate and a lost or swapped answer shows up at its index.
  for (int i = 0; i < 50; ++i) burst += i % 2 ? "GET /health HTTP/1.1\r\n\r\n" : "GET /nope HTTP/1.1\r\n\r\n";
  c.send(burst);
  auto r = c.read_responses(50);
  ASSERT_EQ(r.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(status_of(r[i]), i % 2 ? 200 : 404) << i;
  c.send("GET /health HTTP/1.1\r\n\r\n");  // still open afterwards
  EXPECT_EQ(c.read_responses(1).size(), 1u);

  Client old(daemon_->default_socket());
  old.send("GET /health HTTP/1.0\r\n\r\n");
  // No further request is sent, so this read ends because the server closes the connection.
  auto all = old.read_to_close();  // HTTP/1.0 without keep-alive: the server closes
  EXPECT_TRUE(all.starts_with("HTTP/1.0 200 OK\r\n")) << all;
  EXPECT_TRUE(all.ends_with(health_body())) << all;
}

TEST_F(ServingTest, BadClientsEndOnlyTheirOwnConnection) {
  Client idle(daemon_->default_socket());  // sends nothing, keeps its connection
  Client h2(daemon_->default_socket());
  // This is the fixed opening of an HTTP/2 connection. The daemon closes without sending a byte,
  // whereas the header line without a colon below is answered with 400 before the close.
  h2.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  EXPECT_EQ(h2.read_to_close(), "");
  Client junk(daemon_->default_socket());
  junk.send("GET /health HTTP/1.1\r\nBad Header\r\n\r\n");
  EXPECT_EQ(status_of(junk.read_to_close()), 400);
  EXPECT_EQ(status_of(one("GET /health HTTP/1.1\r\n\r\n")), 200);
  // This connection was opened before both bad ones and must have outlived them.
  idle.send("GET /health HTTP/1.1\r\n\r\n");
  EXPECT_EQ(idle.read_responses(1).size(), 1u);
}

// A peer that sends its last bytes and shuts its side at once raises one readiness edge for both:
// the daemon must still see the end and close, whether the bytes were a whole request or half of one.
// Repeated, as the two arrive together only some of the time.
TEST_F(ServingTest, PeerShuttingItsSideWithItsLastBytesIsClosed) {
  struct Row {
    const char* name;
    const char* bytes;
    int status;  // 0: closed without an answer
  };
  const std::vector<Row> rows = {
      {"half a request", "GET /health HTTP/1.1\r\nHost: x\r\n", 0},
      {"a whole request", "GET /health HTTP/1.1\r\n\r\n", 200},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    for (int i = 0; i < 50; ++i) {
      Client c(daemon_->default_socket());
      c.send(r.bytes);
      ::shutdown(c.fd(), SHUT_WR);
      auto all = c.read_to_close();
      char byte;
      // For a length of 1, recv returns 0 only at the end of the stream, so the close is checked
      // on the socket itself and not inferred from read_to_close having returned.
      ASSERT_EQ(::recv(c.fd(), &byte, 1, 0), 0) << "not closed by the daemon, round " << i;
      if (r.status)
        EXPECT_EQ(status_of(all), r.status);
      else
        EXPECT_EQ(all, "");
    }
  }
}

TEST(ProcessLogTest, OwnEventsReachTheLogFile) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> env;
    bool debug_expected;
  };
  // A filter that cannot be parsed must act like the default one: the info lines are still there
  // and the debug line is not.
  const std::vector<Row> rows = {
      {"default filter", {}, false},
      {"debug filter", {{"SPDLOG_LEVEL", "vorn_browser_admin=debug"}}, true},
      {"unparsable filter", {{"SPDLOG_LEVEL", "vorn_browser_admin=chatty"}}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Daemon d(r.env);
    auto sock = d.default_socket();
    ASSERT_TRUE(d.wait_ready(sock));
    {
      Client h2(sock);
      h2.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
      h2.read_to_close();
    }
    // The connection's event is raised before its socket closes, so it precedes the stop.
    ASSERT_EQ(d.stop(SIGTERM).status, 0);
    auto log = read_day_logs(d.home() / "vorn/var/logs/vorn_browser_admin");
    // Matches a whole line of five columns parted by tabs: digits, 0, the level code, a dash and
    // the message. Code 10 is info and 0 is debug. msg is used as a pattern, which is why the dots
    // of the shutdown message are escaped below.
    auto line = [](const std::string& code, const std::string& msg) {
      return std::regex("(^|\n)[0-9]+\t0\t" + code + "\t-\t" + msg + "\n");
    };
    std::string s = sock.string();
    EXPECT_TRUE(std::regex_search(log, line("10", "Starting Vorn Browser Admin UI on unix:" + s))) << log;
    EXPECT_TRUE(std::regex_search(log, line("10", "UI server listening on unix:" + s))) << log;
    EXPECT_TRUE(std::regex_search(log, line("10", "Received SIGTERM, shutting down UI\\.\\.\\."))) << log;
    EXPECT_EQ(std::regex_search(log, line("0", "UI connection error: HTTP/2 is not supported")), r.debug_expected)
        << log;
  }
}

// How many events of `text` at `level` the log accounts for: its own lines and the counts of the lines that fold
// its repeats ("N more in the last second: <text>").
std::size_t accounted_events(const std::string& log, const std::string& level, const std::string& text,
                             std::size_t* folds = nullptr) {
  // Three plain lines and one "49 more in the last second: " line with the same text give n = 3 +
  // 49 = 52 and folded = 1.
  std::size_t n = 0, folded = 0;
  std::istringstream in(log);
  const std::regex fold("([0-9]+) more in the last second: (.*)");
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> cols;
    std::istringstream fields(line);
    for (std::string c; std::getline(fields, c, '\t');) cols.push_back(c);
    // Lines without exactly five columns are passed over, so a message that itself holds a tab
    // would not be counted.
    if (cols.size() != 5 || cols[2] != level) continue;
    std::smatch m;
    // The text is compared literally here and in the folded form, so callers pass it unescaped,
    // unlike the patterns in the test above.
    if (cols[4] == text) {
      ++n;
    } else if (std::regex_match(cols[4], m, fold) && m[2] == text) {
      n += std::stoul(m[1]);
      ++folded;
    }
  }
  if (folds) *folds = folded;
  return n;
}

// A flood of one connection error from the daemon's own source: its repeats are folded into counts before they
// reach the logger, so the rate limit refuses none of them and the stop is still logged.
TEST(ProcessLogTest, FloodOfRepeatsIsFoldedAndTheStopIsStillLogged) {
  Daemon d(Env{{"SPDLOG_LEVEL", "vorn_browser_admin=debug"}});
  const auto sock = d.default_socket();
  ASSERT_TRUE(d.wait_ready(sock));
  // 4 threads with 600 connections each make 2400 events.
  constexpr int kThreads = 4, kEach = 600;
  std::atomic<int> closed = 0;
  std::vector<std::thread> flood;
  for (int t = 0; t < kThreads; ++t) {
    flood.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        Client h2(sock);
        h2.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
        // A client that never connected could read nothing too, so an empty read counts only
        // together with a connection.
        if (h2.read_to_close() == "" && h2.connected()) ++closed;
      }
    });
  }
  for (auto& t : flood) t.join();
  // Checked after the joins: returning while a thread is still joinable would end the test
  // process.
  ASSERT_EQ(closed, kThreads * kEach);
  // The stop has to come before the log is read, because repeats still being counted are written
  // out then.
  ASSERT_EQ(d.stop(SIGTERM).status, 0);
  const auto log = read_day_logs(d.home() / "vorn/var/logs/vorn_browser_admin");
  std::size_t folds = 0;
  // Each connection must appear once, as a line of its own or within a fold's count. A sum of
  // exactly 2400 rules out both lost and doubly counted events.
  EXPECT_EQ(accounted_events(log, "0", "UI connection error: HTTP/2 is not supported", &folds),
            static_cast<std::size_t>(kThreads * kEach))
      << log;
  // Without this the sum would also hold if nothing had been folded.
  EXPECT_GE(folds, 1u) << log;
  EXPECT_EQ(accounted_events(log, "10", "Received SIGTERM, shutting down UI..."), 1u) << log;
  // These words belong to the line that reports refused records, so their absence means that none
  // were reported.
  EXPECT_EQ(log.find("log records refused"), std::string::npos) << log;
}

// Killed by a fatal signal while it serves and logs, the daemon still has in its file every record whose call
// returned before the signal (a connection's event is raised before the daemon closes it), then a last line naming
// the signal, and the process ends by that signal as before.
TEST(ProcessLogTest, FatalSignalWritesOutTheLogAndStillEndsTheProcess) {
  const rlimit no_core{0, 0};  // the daemon inherits it: the test leaves no core files behind
  // The hard limit drops to 0 as well, so an unprivileged test process cannot raise it again for
  // later tests in the same run.
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &no_core), 0);
  struct Row {
    int sig;
    const char* name;
  };
  const std::vector<Row> rows = {
      {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"}, {SIGFPE, "SIGFPE"}, {SIGILL, "SIGILL"}, {SIGABRT, "SIGABRT"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Daemon d(Env{{"SPDLOG_LEVEL", "vorn_browser_admin=debug"}});
    const auto sock = d.default_socket();
    ASSERT_TRUE(d.wait_ready(sock));
    std::atomic<bool> done = false;
    std::atomic<int> logged = 0;  // connections whose event was raised: the daemon closed them
    std::vector<std::thread> load;
    for (int t = 0; t < 3; ++t) {  // unlogged traffic beside
      load.emplace_back([&] {
        Client c(sock);
        while (!done && c.connected()) {
          c.send("GET /health HTTP/1.1\r\n\r\n");
          // Anything other than one answer means the connection has ended, which is how this loop
          // stops when the daemon dies.
          if (c.read_responses(1).size() != 1) break;
        }
      });
    }
    for (int t = 0; t < 2; ++t) {
      // 150 records in all stay within the source's first burst of the rate limit.
      load.emplace_back([&] {
        for (int i = 0; i < 75 && !done; ++i) {
          Client h2(sock);
          h2.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
          if (h2.read_to_close() != "" || !h2.connected()) break;
          ++logged;
        }
      });
    }
    while (logged < 100) std::this_thread::yield();
    // Taken before the signal, and at least 100 by now. Connections cut off by the dying daemon
    // can also read as an empty close and raise logged, although no record is due for them.
    const int before = logged;
    ASSERT_EQ(::kill(d.pid(), r.sig), 0);
    const auto e = d.wait();
    done = true;
    for (auto& t : load) t.join();
    // SIGSEGV, for example, is 11 and gives 139.
    EXPECT_EQ(e.status, 128 + r.sig);

    const auto log = read_day_logs(d.home() / "vorn/var/logs/vorn_browser_admin");
    // At least, not exactly: more connections may have been logged between the count and the
    // signal.
    EXPECT_GE(accounted_events(log, "0", "UI connection error: HTTP/2 is not supported"),
              static_cast<std::size_t>(before))
        << log;
    // The $ ties the pattern to the end of the log, so nothing may follow the line that names the
    // signal.
    EXPECT_TRUE(std::regex_search(log, std::regex("\n[0-9]+\t0\t254\t-\tFatal signal " + std::string(r.name) + "\n$")))
        << log;
  }
}

}  // namespace
}  // namespace vorn::test
