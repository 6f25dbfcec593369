// Starts the real daemon in a temporary HOME and speaks raw bytes to it over its socket.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorn::test {

struct Exit {
  int status;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

using Env = std::map<std::string, std::string>;

class Daemon {
 public:
  // env: variables to set (HOME defaults to a fresh temporary directory); unset: names to remove.
  explicit Daemon(std::map<std::string, std::string> env = {}, std::vector<std::string> unset = {},
                  std::vector<std::string> args = {}, bool close_stdout_reader = false);
  // As above, with RLIMIT_NOFILE (soft and hard) set to nofile in the child before exec.
  Daemon(std::map<std::string, std::string> env, rlim_t nofile);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path default_socket() const { return home_ / "vorn/var/sockets/vorn_browser/admin.sock"; }

  // Reads stdout until the five banner lines are there (or the process ends).
  std::string banner();
  // Waits until the socket at path accepts connections; false if the process ended first.
  bool wait_ready(const std::filesystem::path& socket);
  Exit stop(int signo);
  Exit wait();  // for processes that end by themselves
  pid_t pid() const { return pid_; }
  // Reads the daemon's stderr while it runs until done(text so far) holds; false on timeout or exit.
  bool wait_stderr(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit);

 private:
  void start(std::map<std::string, std::string> env, const std::vector<std::string>& unset,
             std::vector<std::string> args, bool close_stdout_reader, std::optional<rlim_t> nofile);
  std::filesystem::path home_;
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string out_buf_, err_buf_;
  std::optional<Exit> exit_;
  void pump(int timeout_ms);
};

// A raw client connection.
class Client {
 public:
  explicit Client(const std::filesystem::path& socket);
  ~Client();
  bool connected() const { return fd_ >= 0; }
  void send(std::string_view bytes);
  // Reads complete responses (Content-Length framed; HEAD responses have no body) until n arrived
  // or the peer closed.
  std::vector<std::string> read_responses(std::size_t n, const std::vector<bool>& head = {});
  // Reads until the peer closes; returns what arrived.
  std::string read_to_close();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string buf_;
};

// What /health answers, with the version the daemon under test was built with.
std::string health_body();
std::string body_of(const std::string& response);
std::string header_of(const std::string& response, const std::string& name);
int status_of(const std::string& response);
// The day files (MM-DD.log) of a log directory, oldest first, and their contents in that order: a
// test that runs across midnight finds its lines in two files.
std::vector<std::filesystem::path> day_logs(const std::filesystem::path& dir);
std::string read_day_logs(const std::filesystem::path& dir);

}  // namespace vorn::test
