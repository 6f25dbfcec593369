// The floor of serving /health over a Unix socket: one thread, one edge-triggered epoll set, and per
// readable connection recv until drained, count the request ends ("\r\n\r\n"), one send of that
// many copies of a fixed answer of the daemon's length. No parsing, no routing, no date: what is
// left of the daemon's cost per answer above this is its own work. Serves until SIGTERM or SIGINT.
//
//   floor_responder SOCKET [ANSWER_FILE]   (the answer's bytes; default: a /health answer)
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

volatile std::sig_atomic_t stopping = 0;

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(2);
}

struct Conn {
  int fd;
  int tail = 0;  // how many bytes of "\r\n\r\n" the last read ended with
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: floor_responder SOCKET [ANSWER_FILE]\n");
    return 2;
  }
  std::string answer =
      "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\naccess-control-allow-origin: *\r\n"
      "vary: origin, access-control-request-method, access-control-request-headers\r\n"
      "access-control-expose-headers: *\r\ncontent-length: 64\r\ndate: Thu, 01 Jan 2026 00:00:00 GMT\r\n\r\n"
      "{\"service\":\"vorn_browser_admin\",\"status\":\"ok\",\"version\":\"0.1.0\"}";
  if (argc > 2) {
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) die(argv[2]);
    answer.assign(std::istreambuf_iterator<char>(in), {});
  }
  struct sigaction sa {};
  sa.sa_handler = [](int) { stopping = 1; };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  ::unlink(argv[1]);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
  if (::listen(lfd, 4096) != 0) die("listen");
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);

  std::vector<char> in(64 * 1024);
  std::string out;
  epoll_event events[256];
  while (!stopping) {
    int n = ::epoll_wait(ep, events, 256, -1);
    for (int i = 0; i < n; ++i) {
      if (!events[i].data.ptr) {
        for (int fd; (fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
          epoll_event cev{};
          cev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
          cev.data.ptr = new Conn{fd};
          ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &cev);
        }
        continue;
      }
      auto* c = static_cast<Conn*>(events[i].data.ptr);
      std::size_t ends = 0;
      bool gone = false;
      for (;;) {
        ssize_t r = ::recv(c->fd, in.data(), in.size(), 0);
        if (r <= 0) {
          gone = r == 0 || (errno != EAGAIN && errno != EINTR);
          break;
        }
        static constexpr char kEnd[] = "\r\n\r\n";
        for (ssize_t k = 0; k < r; ++k) {
          c->tail = in[k] == kEnd[c->tail] ? c->tail + 1 : in[k] == '\r' ? 1 : 0;
          if (c->tail == 4) {
            ++ends;
            c->tail = 0;
          }
        }
        if (static_cast<std::size_t>(r) < in.size()) break;
      }
      if (ends) {
        out.clear();
        for (std::size_t k = 0; k < ends; ++k) out += answer;
        // a reader that keeps up takes it all: this is a floor, not a server
        if (::send(c->fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) gone = true;
      }
      if (gone || (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
        ::close(c->fd);
        delete c;
      }
    }
  }
  ::unlink(argv[1]);
  return 0;
}
