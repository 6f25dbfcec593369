/*
 * Runs the admin daemon as a child process in a fresh home directory, collects its output through
 * two pipes and talks to it over a Unix socket. start() prepares the environment and forks; pump()
 * is where the pipes are read, and the waiting methods call it in loops. Once the child has been
 * reaped, exit_ holds its status and keeps stop(), wait() and the destructor from using the pid
 * again. Client buffers what it receives, so responses that arrive split or joined come out one by
 * one.
 */
#include "daemon_harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

#include "version.hpp"

extern char** environ;

namespace vorn::test {

namespace fs = std::filesystem;

namespace {
fs::path make_temp_home() {
  std::string tmpl = (fs::temp_directory_path() / "vorn-home-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}
}  // namespace

Daemon::Daemon(std::map<std::string, std::string> env, std::vector<std::string> unset, std::vector<std::string> args,
               bool close_stdout_reader) {
  start(std::move(env), unset, std::move(args), close_stdout_reader, std::nullopt);
}

Daemon::Daemon(std::map<std::string, std::string> env, rlim_t nofile) { start(std::move(env), {}, {}, false, nofile); }

void Daemon::start(std::map<std::string, std::string> env, const std::vector<std::string>& unset,
                   std::vector<std::string> args, bool close_stdout_reader, std::optional<rlim_t> nofile) {
  home_ = make_temp_home();
  // A HOME given by the test wins, but home_ is still created and serves as the working directory.
  if (!env.count("HOME")) env["HOME"] = home_.string();
  std::map<std::string, std::string> full;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) full[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Keeps these two settings of the calling shell out of the daemon. A test can still set them,
  // because env is applied afterwards; unset comes last and overrides both.
  full.erase("VORN_SOCKET_DIR");
  full.erase("SPDLOG_LEVEL");
  for (auto& [k, v] : env) full[k] = v;
  for (auto& k : unset) full.erase(k);
  std::vector<std::string> kvs;
  for (auto& [k, v] : full) kvs.push_back(k + "=" + v);

  int out[2], err[2];
  // The close-on-exec flag drops the child's original pipe ends at exec, while the copies made by
  // dup2 on 1 and 2 stay open.
  if (::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  if (close_stdout_reader) {
    ::close(out[0]);
    out[0] = -1;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    // A test binary that dies must not leave its daemon running.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (nofile) {
      // Set in the child, so the test process keeps its own limit.
      rlimit lim{*nofile, *nofile};
      if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(126);
    }
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // Status 126 marks a failed setup step and 127 a failed exec. _exit skips the exit handlers
    // and stream buffers inherited from the test process.
    if (::chdir(home_.c_str()) != 0) ::_exit(126);
    std::vector<char*> argv{const_cast<char*>(VORN_ADMIN_BINARY)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& kv : kvs) envp.push_back(kv.data());
    envp.push_back(nullptr);
    ::execve(VORN_ADMIN_BINARY, argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The parent's write ends are closed by now; if they stayed open, the pipes would never report
  // end of file and wait() would not return.
  out_ = out[0];
  err_ = err[0];
}

Daemon::~Daemon() {
  // A reaped pid may already belong to another process, so it must not be signalled.
  if (!exit_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
  std::error_code ec;
  fs::remove_all(home_, ec);
}

void Daemon::pump(int timeout_ms) {
  // poll ignores negative descriptors, so a stream that has been closed needs no special case.
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  if (::poll(fds, 2, timeout_ms) <= 0) return;
  char buf[65536];
  // A hangup can come with unread data, so the pipe is closed only when read returns 0.
  if (out_ >= 0 && (fds[0].revents & (POLLIN | POLLHUP))) {
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n > 0) out_buf_.append(buf, static_cast<std::size_t>(n));
    if (n == 0) {
      ::close(out_);
      out_ = -1;
    }
  }
  if (err_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP))) {
    ssize_t n = ::read(err_, buf, sizeof buf);
    if (n > 0) err_buf_.append(buf, static_cast<std::size_t>(n));
    if (n == 0) {
      ::close(err_);
      err_ = -1;
    }
  }
}

std::string Daemon::banner() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto lines = [&] { return std::count(out_buf_.begin(), out_buf_.end(), '\n'); };
  while (lines() < 5 && out_ >= 0 && std::chrono::steady_clock::now() < deadline) pump(100);
  return out_buf_;
}

bool Daemon::wait_ready(const fs::path& socket) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // Each attempt opens a new connection and drops it at once, so the daemon sees a client that
    // sends nothing.
    Client c(socket);
    if (c.connected()) return true;
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // Death by signal maps to 128 plus its number, so SIGKILL (9) gives 137. The output fields
      // stay empty until wait() fills them.
      exit_ = Exit{WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), {}, {}};
      return false;
    }
    // Serves as the pause between attempts and keeps the daemon from blocking on a full pipe.
    pump(10);
  }
  return false;
}

bool Daemon::wait_stderr(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Tested before the stream and the deadline, so text that came in just before the end still
  // counts.
  while (!done(err_buf_)) {
    if (err_ < 0 || std::chrono::steady_clock::now() >= deadline) return false;
    pump(10);
  }
  return true;
}

Exit Daemon::stop(int signo) {
  if (!exit_) ::kill(pid_, signo);
  return wait();
}

Exit Daemon::wait() {
  if (!exit_) {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    exit_ = Exit{WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), {}, {}};
  }
  while (out_ >= 0 || err_ >= 0) pump(1000);
  // Copied only after both pipes have reached end of file, so the last output before the exit is
  // included.
  exit_->out = out_buf_;
  exit_->err = err_buf_;
  return *exit_;
}

Client::Client(const fs::path& socket) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = socket.string();
  // The path needs room for its terminating NUL, so one that exactly fills sun_path is refused
  // too. fd_ then stays -1 and connected() is false.
  if (p.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return;
  }
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return;
  }
  timeval tv{10, 0};  // a hung daemon fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  fd_ = fd;
}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

void Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, a peer that has closed would kill the test process with SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::vector<std::string> Client::read_responses(std::size_t n, const std::vector<bool>& head) {
  std::vector<std::string> out;
  char chunk[65536];
  while (out.size() < n) {
    auto end = buf_.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string hdr = buf_.substr(0, end + 4);
      std::size_t len = 0;
      auto cl = header_of(hdr, "content-length");
      if (!cl.empty()) len = std::stoul(cl);
      // head is indexed by response within this call. A HEAD response may announce a length, but
      // waiting for that body would stall until the timeout.
      if (out.size() < head.size() && head[out.size()]) len = 0;
      // With an 80-byte header and a length of 20, the response is complete at 100 bytes; anything
      // beyond stays in buf_ for the next one.
      if (buf_.size() >= end + 4 + len) {
        out.push_back(buf_.substr(0, end + 4 + len));
        buf_.erase(0, end + 4 + len);
        continue;
      }
    }
    ssize_t r = ::recv(fd_, chunk, sizeof chunk, 0);
    // Close, error and the ten-second timeout all end the loop, so the caller may get fewer than
    // n.
    if (r <= 0) break;
    buf_.append(chunk, static_cast<std::size_t>(r));
  }
  return out;
}

std::string Client::read_to_close() {
  char chunk[65536];
  for (;;) {
    ssize_t r = ::recv(fd_, chunk, sizeof chunk, 0);
    if (r <= 0) break;
    buf_.append(chunk, static_cast<std::size_t>(r));
  }
  // Includes bytes left over from read_responses, and leaves the buffer empty.
  return std::exchange(buf_, {});
}

std::string health_body() {
  return R"({"service":"vorn_browser_admin","status":"ok","version":")" + std::string(admin::kVersion) + "\"}";
}

std::string body_of(const std::string& response) {
  auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

std::string header_of(const std::string& response, const std::string& name) {
  std::string lower;
  for (char c : response.substr(0, response.find("\r\n\r\n")))
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  // Only the response is lowercased, so name must be given in lower case. The leading line break
  // keeps it from matching the tail of a longer header name.
  auto at = lower.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return response.substr(at, lower.find("\r\n", at) - at);
}

// In "HTTP/1.1 200" the code takes up positions 9 to 11, hence the minimum of 12 characters; a
// shorter response gives 0.
int status_of(const std::string& response) { return response.size() >= 12 ? std::stoi(response.substr(9, 3)) : 0; }

std::vector<fs::path> day_logs(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  // With ec, a missing directory yields an empty list instead of an exception.
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.is_regular_file() && e.path().extension() == ".log") files.push_back(e.path());
  // By age, not name: 01-01.log follows 12-31.log.
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    std::error_code ea, eb;
    return fs::last_write_time(a, ea) < fs::last_write_time(b, eb);
  });
  return files;
}

std::string read_day_logs(const fs::path& dir) {
  std::string all;
  for (const auto& f : day_logs(dir)) {
    std::ifstream in(f, std::ios::binary);
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

}  // namespace vorn::test
