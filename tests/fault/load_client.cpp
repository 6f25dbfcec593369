/*
 * Opens a set of blocking Unix-socket connections, then switches them to non-blocking mode and
 * drives keep-alive requests over them from one epoll loop. In each run, requests are queued per
 * connection up to the allowed depth, received bytes gather in that connection's buffer, and the
 * parser cuts complete answers out of it; every answer makes room for another request. The loop's
 * bookkeeping rests on two counts: connections still owed answers and connections still in the
 * epoll set. Results go into counters that several clients on different threads may share, while
 * the connections themselves belong to one client and are closed by its destructor.
 */
#include "load_client.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vorn::test {

void LoadCounters::fail(const std::string& why) {
  // The count is atomic and needs no lock; the mutex guards the string, which keeps the first
  // reason recorded and drops later ones.
  failed.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(mutex);
  if (first_failure.empty()) first_failure = why;
}

LoadClient::LoadClient(const std::filesystem::path& socket, std::size_t n) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string p = socket.string();
  // The terminating null must fit too: with the 108-byte sun_path of Linux, a path of 107 bytes
  // passes and one of 108 is refused.
  if (p.size() >= sizeof addr.sun_path) {
    connect_error_ = "socket path too long";
    return;
  }
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  conns_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      connect_error_ = std::string("socket: ") + std::strerror(errno);
      return;
    }
    timeval tv{10, 0};  // a daemon that stops accepting fails the test instead of hanging it
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      // Connections made before the failure stay in conns_, so connected() then reports fewer than
      // n. This descriptor is not in conns_ yet and has to be closed here.
      connect_error_ = "connect #" + std::to_string(i) + ": " + std::strerror(errno);
      ::close(fd);
      return;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    conns_.emplace_back().fd = fd;
  }
}

LoadClient::~LoadClient() {
  for (auto& c : conns_)
    if (c.fd >= 0) ::close(c.fd);
}

std::uint64_t LoadClient::min_answered() const {
  std::uint64_t m = std::numeric_limits<std::uint64_t>::max();
  for (const auto& c : conns_) m = std::min(m, c.answered);
  return conns_.empty() ? 0 : m;
}

bool AnswerReader::next(const std::string& buf, std::size_t& at, Answer& a, bool& bad) {
  auto end = buf.find("\r\n\r\n", at);
  if (end == std::string::npos) {
    // No header end yet is normal for a partial read; at stays put so the same bytes are parsed
    // again once more arrive. Over 64 KiB without one counts as garbage.
    bad = buf.size() - at > 65536;
    return false;
  }
  std::string_view head(buf.data() + at, end - at);
  if (head.size() < 12 || !head.starts_with("HTTP/1.")) {
    bad = true;
    return false;
  }
  // In "HTTP/1.1 200" the status digits sit at offsets 9 to 11, which the 12-byte minimum above
  // makes readable.
  a.status = (head[9] - '0') * 100 + (head[10] - '0') * 10 + (head[11] - '0');
  std::size_t len = 0;
  constexpr std::string_view kName = "content-length:";
  // line points at the CRLF before a header, so the status line is skipped. Without a
  // content-length header len stays 0 and the answer has no body.
  for (std::size_t line = head.find("\r\n"); line != std::string_view::npos; line = head.find("\r\n", line + 2)) {
    std::string_view rest = head.substr(line + 2);
    if (rest.size() < kName.size()) continue;
    bool match = true;
    for (std::size_t i = 0; i < kName.size() && match; ++i)
      match = static_cast<char>(std::tolower(static_cast<unsigned char>(rest[i]))) == kName[i];
    if (!match) continue;
    std::size_t i = kName.size();
    while (i < rest.size() && rest[i] == ' ') ++i;
    for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) len = len * 10 + static_cast<std::size_t>(rest[i] - '0');
    break;
  }
  std::size_t body_at = end + 4;
  // With the header end at 40 and a length of 2, the body starts at 44 and 46 bytes are needed;
  // until then at is unchanged, afterwards it becomes 46.
  if (buf.size() - body_at < len) return false;
  a.body_at = body_at;
  a.body_len = len;
  at = body_at + len;
  return true;
}

void LoadClient::run(const std::string& request, int status, const std::string& body, std::uint64_t per_connection,
                     unsigned depth, LoadCounters& counters, const std::atomic<bool>* stop,
                     std::chrono::milliseconds stall_limit) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) {
    counters.fail(std::string("epoll_create1: ") + std::strerror(errno));
    return;
  }
  std::size_t open = 0;
  // A dead connection counts as finished, so the loop doesn't wait for answers it can't deliver.
  auto finished = [&](const Conn& c) { return c.dead || c.answered >= per_connection; };
  auto kill = [&](Conn& c, const std::string& why) {
    counters.fail(why + " after " + std::to_string(c.answered) + " answers");
    ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    c.fd = -1;
    c.dead = true;
    --open;
  };
  auto arm = [&](std::size_t i, bool write) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | (write ? EPOLLOUT : 0u);
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_MOD, conns_[i].fd, &ev);
    conns_[i].want_write = write;
  };
  auto pump_out = [&](std::size_t i) {
    Conn& c = conns_[i];
    // At depth 2 with 5 sent and 4 answered, one request is outstanding and one more is queued.
    // The subtraction is unsigned, so answered must not exceed sent here.
    while (c.sent < per_connection && c.sent - c.answered < depth) {
      c.out += request;
      ++c.sent;
    }
    while (c.out_at < c.out.size()) {
      ssize_t n = ::send(c.fd, c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        c.out_at += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // EPOLLOUT is requested just while unsent bytes remain; a writable socket would otherwise
        // wake epoll_wait at once every time.
        if (!c.want_write) arm(i, true);
        return;
      }
      kill(c, std::string("send: ") + std::strerror(errno));
      return;
    }
    c.out.clear();
    c.out_at = 0;
    if (c.want_write) arm(i, false);
  };

  for (std::size_t i = 0; i < conns_.size(); ++i) {
    Conn& c = conns_[i];
    c.sent = c.answered = 0;
    c.in.clear();
    c.in_at = 0;
    c.out.clear();
    c.out_at = 0;
    c.want_write = false;
    // A connection killed in an earlier run sits this one out with answered at 0, so
    // min_answered() then gives 0.
    if (c.dead) continue;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    ++open;
  }
  std::size_t pending = 0;
  for (std::size_t i = 0; i < conns_.size(); ++i) {
    if (conns_[i].dead) continue;
    pump_out(i);
    // Counted after the first send, because pump_out may have killed the connection.
    pending += !finished(conns_[i]);
  }

  std::vector<epoll_event> events(1024);
  std::vector<char> chunk(65536);
  auto last_progress = std::chrono::steady_clock::now();
  while (pending > 0 && open > 0) {
    if (stop && stop->load(std::memory_order_relaxed)) break;
    // The 100 ms timeout lets stop and the stall limit be checked even when no socket is active.
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      counters.fail(std::string("epoll_wait: ") + std::strerror(errno));
      break;
    }
    if (n == 0) {
      if (std::chrono::steady_clock::now() - last_progress > stall_limit) {
        counters.fail("no answer on any of " + std::to_string(pending) + " busy connections for " +
                      std::to_string(stall_limit.count()) + " ms");
        break;
      }
      continue;
    }
    for (int e = 0; e < n; ++e) {
      std::size_t i = events[e].data.u64;
      Conn& c = conns_[i];
      if (c.dead) continue;
      // Taken before any work, so that pending drops once, on the step from unfinished to
      // finished.
      bool was_finished = finished(c);
      if (events[e].events & EPOLLOUT) pump_out(i);
      if (c.dead) {
        pending -= !was_finished;
        continue;
      }
      if (events[e].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
        bool closed = false;
        for (;;) {
          ssize_t r = ::recv(c.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
          if (r > 0) {
            c.in.append(chunk.data(), static_cast<std::size_t>(r));
            // A short read means the socket is drained for now; epoll is level-triggered and
            // reports later bytes or a close again.
            if (static_cast<std::size_t>(r) < chunk.size()) break;
            continue;
          }
          if (r < 0 && errno == EINTR) continue;
          if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
          closed = true;
          if (r < 0) c.in_at = c.in.size();  // reset: whatever is left is lost anyway
          break;
        }
        AnswerReader::Answer a{};
        bool bad = false;
        std::uint64_t got = 0;
        // Parsing comes before the close is handled, so answers that arrived ahead of an orderly
        // close still count.
        while (AnswerReader::next(c.in, c.in_at, a, bad)) {
          ++got;
          ++c.answered;
          if (a.status == status && (body.empty() || std::string_view(c.in).substr(a.body_at, a.body_len) == body))
            counters.answered.fetch_add(1, std::memory_order_relaxed);
          else
            counters.fail("unexpected answer " + std::to_string(a.status));
        }
        // Trimming waits until the loop above is done, since body_at is an offset into c.in. A
        // small consumed prefix is left in place to avoid moving the remainder on each read.
        if (c.in_at == c.in.size()) {
          c.in.clear();
          c.in_at = 0;
        } else if (c.in_at > 65536) {
          c.in.erase(0, c.in_at);
          c.in_at = 0;
        }
        if (got) last_progress = std::chrono::steady_clock::now();
        if (bad) {
          kill(c, "unparsable answer bytes");
        } else if (closed) {
          // A close after the last expected answer is no failure: the connection just leaves the
          // epoll set, and the destructor closes its descriptor.
          if (!finished(c)) kill(c, "connection closed by the daemon");
          else {
            ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
            --open;
          }
        } else if (c.answered > c.sent) {
          kill(c, "more answers than requests");
        } else {
          pump_out(i);
        }
      }
      if (!was_finished && finished(c)) --pending;
    }
  }
  ::close(ep);
}

}  // namespace vorn::test
