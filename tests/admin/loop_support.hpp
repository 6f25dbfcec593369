// The client side of the loop and runtime tests: socket pairs whose far end a loop adopts, and a
// reader of whole responses that fails the test instead of hanging when an answer never comes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::admin::test {

// Long enough for a loaded machine; only a server that never answers reaches it.
constexpr int kHangGuardMs = 20000;

// A connected pair: first for the server side (non-blocking, as adopt requires), second for the client.
inline std::pair<int, int> socket_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  return {fds[0], fds[1]};
}

inline void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0) << "send: " << std::strerror(errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

struct Answer {
  int status = 0;
  std::string head, body;
};

class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  // The next n responses (each framed by its content-length); fewer when the server closed first
  // or the guard ran out.
  std::vector<Answer> responses(std::size_t n) {
    std::vector<Answer> out;
    while (out.size() < n) {
      auto end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        Answer a;
        a.head = buf_.substr(0, end + 4);
        a.status = std::atoi(a.head.c_str() + 9);
        auto cl = a.head.find("content-length: ");
        std::size_t len = cl == std::string::npos ? 0 : std::strtoul(a.head.c_str() + cl + 16, nullptr, 10);
        if (buf_.size() >= end + 4 + len) {
          a.body = buf_.substr(end + 4, len);
          buf_.erase(0, end + 4 + len);
          out.push_back(std::move(a));
          continue;
        }
      }
      if (!fill()) break;
    }
    return out;
  }

  // True when the server ended the connection with nothing more to read.
  bool at_end() {
    while (buf_.empty())
      if (!fill()) return eof_;
    return false;
  }

  // Bytes have arrived (read and kept for later); false if none came before the guard.
  bool some_arrived() { return !buf_.empty() || fill(); }

 private:
  bool fill() {
    if (eof_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kHangGuardMs) != 1) {
      ADD_FAILURE() << "no answer within the hang guard";
      return false;
    }
    char chunk[16384];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) {  // end of stream, or reset by a server that closed with bytes unread
      eof_ = true;
      return false;
    }
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  std::string buf_;
  bool eof_ = false;
};

// A client end and the server end that goes to a loop: once adopted, the loop closes it.
struct Client {
  explicit Client(std::pair<int, int> ends = socket_pair()) : server(ends.first), fd(ends.second) {}
  ~Client() { ::close(fd); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  int server;
  int fd;
  Reader reader{fd};
};

inline std::string get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n" + std::string(extra) + "\r\n";
}

}  // namespace vorn::admin::test
