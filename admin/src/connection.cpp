#include "connection.hpp"

#include <malloc.h>
#include <spdlog/spdlog.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

#include "http_session.hpp"

namespace vorn::admin {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

enum class Flush { done, blocked, yielded, failed };

// Writes what the session has queued until it is all out or the socket is full. A short write
// means the socket was full: a stream socket takes all it can before it returns. The registration
// for output is in place before the connection waits, so the room made by the peer's next read
// raises an event, and the try that would only return EAGAIN is saved. Embedded files go out by
// sendfile(2) from `files` when it is there (files() is asked only when one is at the front).
// Writes at most `budget` bytes (a little more for the last write), then yields.
template <class Files>
Flush flush(int fd, HttpSession& session, Files&& files, std::size_t& budget, std::error_code& failure) {
  while (session.has_output()) {
    if (budget == 0) return Flush::yielded;
    ssize_t n;
    std::size_t asked = 0;
    const AssetFile* file = nullptr;
    auto chunk = session.front_asset();
    if (chunk) file = files();
    if (file) {
      off_t off = file->offset(chunk->asset) + static_cast<off_t>(chunk->offset);
      asked = chunk->len;
      n = ::sendfile(fd, file->fd(), &off, chunk->len);
    } else {
      // Without a file for the front one, no later one will have it either.
      auto iov = session.output(/*stop_at_asset=*/!chunk);
      msghdr msg{};
      msg.msg_iov = const_cast<iovec*>(iov.data());
      msg.msg_iovlen = std::min<std::size_t>(iov.size(), IOV_MAX);
      for (std::size_t i = 0; i < msg.msg_iovlen; ++i) asked += iov[i].iov_len;
      // MSG_NOSIGNAL: the proxy may hang up mid-response; that is an error value, not a signal.
      n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    }
    if (n >= 0) {
      session.consume_output(static_cast<std::size_t>(n));
      budget -= std::min(budget, static_cast<std::size_t>(n));
      if (static_cast<std::size_t>(n) < asked) return Flush::blocked;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Flush::blocked;
    failure = last_error();
    return Flush::failed;
  }
  return Flush::done;
}

// EPOLLRDHUP: a peer that sends its last bytes and shuts its side at once raises one edge for both,
// and a short read of those bytes must not be taken for "nothing more to come".
constexpr std::uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;

// The one place a connection's error becomes text, and only when the filter keeps debug events: at the
// default level a failing connection costs no formatting.
void log_connection_error(std::error_code ec) {
  if (spdlog::should_log(spdlog::level::debug)) spdlog::debug("UI connection error: {}", error_text(ec));
}

}  // namespace

struct ConnectionLoop::Connection {
  explicit Connection(int fd) : fd(fd) {}
  ~Connection() { ::close(fd); }  // also takes it out of the epoll set
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd;
  // Only while a burst is served, or while a request waits for the rest of its bytes. That wait
  // has no time limit, on purpose: the proxy in front owns the timeouts, and a connection lasts
  // until its peer leaves. Its cost is bounded instead: once the request has waited out
  // kPartialRequestGrace, the session keeps only the bytes it holds.
  std::unique_ptr<HttpSession> session;
  std::list<Connection>::iterator self;         // its node, in the list `in` names
  std::chrono::steady_clock::time_point since;  // in waiting_: when its request last moved
  Where in = Where::open;
  bool write_armed = false;                     // EPOLLOUT is in the registration (added on the first full socket)
  bool blocked = false;                         // waiting for the socket to take more output
  bool peer_shut = false;                       // the peer shut its side or the socket failed: read to the end
  bool unread = false;                          // in ready_: input may wait that was not read yet
};

ConnectionLoop::System ConnectionLoop::real_system() { return {&::epoll_wait, &std::chrono::steady_clock::now}; }

std::unique_ptr<HttpSession> ConnectionLoop::SessionPool::take(const RouteTable& routes) {
  if (&routes != table_) {
    free_.clear();
    table_ = &routes;
  }
  if (free_.empty()) return std::make_unique<HttpSession>(routes);
  auto s = std::move(free_.back());
  free_.pop_back();
  return s;
}

std::size_t ConnectionLoop::SessionPool::give(std::unique_ptr<HttpSession> session) {
  // a session of an older table would never be taken again
  if (free_.size() >= kMax || &session->routes() != table_) return session->retained_bytes();
  const std::size_t given = session->reset();
  free_.push_back(std::move(session));
  return given;
}

const AssetFile* ConnectionLoop::FileSource::get(std::chrono::steady_clock::time_point (*now)()) {
  if (file_) return &*file_;
  const auto t = now();
  if (t < next_try_) return nullptr;
  file_ = AssetFile::open(preferred_);
  if (file_) return &*file_;
  next_try_ = t + backoff_;
  backoff_ = std::min(backoff_ * 2, kFileRetryMax);
  return nullptr;
}

ConnectionLoop::ConnectionLoop(System system, AssetFile::Source files) : system_(system), files_(files) {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) throw std::system_error(last_error(), "epoll_create1");
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    auto ec = last_error();
    ::close(epoll_fd_);
    throw std::system_error(ec, "eventfd");
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the wake-up descriptor: every connection has a record
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) {
    auto ec = last_error();
    ::close(wake_fd_);
    ::close(epoll_fd_);
    throw std::system_error(ec, "epoll_ctl");
  }
}

ConnectionLoop::~ConnectionLoop() {
  open_.clear();
  waiting_.clear();
  ready_.clear();
  for (int fd : adopted_) ::close(fd);
  ::close(wake_fd_);
  ::close(epoll_fd_);
}

bool ConnectionLoop::adopt(std::span<const int> fds, const std::shared_ptr<const RouteTable>& routes) {
  bool wake;
  {
    std::lock_guard lock(adopted_mutex_);
    if (ended_) return false;
    // A vector already holding sockets has a wake-up on its way, and the worker takes the whole
    // vector at once.
    wake = adopted_.empty();
    adopted_.insert(adopted_.end(), fds.begin(), fds.end());
    if (tables_.empty() || tables_.back() != routes) tables_.push_back(routes);
  }
  if (wake) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);  // fails only when the counter is full: awake anyway
  }
  return true;
}

void ConnectionLoop::stop() {
  stopping_.store(true, std::memory_order_release);
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

std::error_code ConnectionLoop::run() {
  constexpr int kBatch = 256;
  epoll_event events[kBatch];
  while (!stopping_.load(std::memory_order_acquire)) {
    const int shrink_in = shrink_waiting(), trim_in = trim_released();
    int timeout = shrink_in < 0 ? trim_in : trim_in < 0 ? shrink_in : std::min(shrink_in, trim_in);
    if (!ready_.empty()) timeout = 0;  // connections that yielded go on after this look at the others
    int n = system_.wait(epoll_fd_, events, kBatch, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto failure = last_error();
      end(failure);
      return failure;
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr)
        take_adopted();
      else
        drive(*static_cast<Connection*>(events[i].data.ptr), events[i].events);
    }
    // Each connection that used up its share last time gets another, in the order they yielded;
    // one that yields again goes to the back, behind those served here.
    for (std::size_t k = ready_.size(); k > 0 && !ready_.empty(); --k)
      drive(ready_.front(), EPOLLIN | EPOLLOUT);
  }
  end({});
  return {};
}

// From here nobody takes what is handed over: refuse it, and close what came before the end. A
// loop that cannot wait serves nobody, so after a failure its connections are closed at once
// instead of hanging until the process stops; after stop() they stay until the destructor.
void ConnectionLoop::end(std::error_code failure) {
  Adopted left;
  {
    std::lock_guard lock(adopted_mutex_);
    ended_ = true;
    left.swap(adopted_);
  }
  for (int fd : left) ::close(fd);
  if (failure) {
    open_.clear();
    waiting_.clear();
    ready_.clear();
  }
}

void ConnectionLoop::take_adopted() {
  std::uint64_t count;
  [[maybe_unused]] auto r = ::read(wake_fd_, &count, sizeof count);
  {
    std::lock_guard lock(adopted_mutex_);
    // the two vectors trade their storage back and forth: adopting allocates nothing once warm
    taking_.swap(adopted_);
    if (!tables_.empty()) routes_ = tables_.back().get();  // stop() wakes the loop too
  }
  for (int fd : taking_) {
    auto it = open_.emplace(open_.end(), fd);
    it->self = it;
    epoll_event ev{};
    ev.events = kReadEvents;
    ev.data.ptr = &*it;
    // Bytes that came before the registration are reported by it: edge-triggered sets poll the
    // descriptor as they add it.
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      log_connection_error(last_error());
      open_.erase(it);
    }
  }
  taking_.clear();
}

// Gives back the spare room of every session whose request has waited out the grace; returns the
// wait's timeout until the next one is due, or -1 (no limit) when no request waits.
int ConnectionLoop::shrink_waiting() {
  if (waiting_.empty()) return -1;
  const auto now = system_.now();
  while (!waiting_.empty()) {
    Connection& c = waiting_.front();
    const auto due = c.since + kPartialRequestGrace;
    if (due > now) return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
    const std::size_t held = c.session->retained_bytes();
    c.session->shrink();
    released_ += held - std::min(held, c.session->retained_bytes());
    move(c, Where::open);
  }
  return -1;
}

// Returns the free pages of the allocator to the system once enough was given back, and no sooner
// than kTrimSpacing after the last time; returns the wait's timeout until then, or -1.
int ConnectionLoop::trim_released() {
  if (released_ < kTrimAfter) return -1;
  const auto now = system_.now();
  const auto due = last_trim_ + kTrimSpacing;
  if (due > now) return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
  ::malloc_trim(0);
  released_ = 0;
  last_trim_ = now;
  return -1;
}

// Serves what the socket has: reads until it is drained (EAGAIN, or a short read, which shows the
// receive queue was emptied: bytes arriving later raise a new edge; once the peer has shut its
// side, the end of stream raises none, so then only EAGAIN or the end counts), answering as requests
// complete, and stops reading while the peer does not take the answers, so a client that never
// reads stalls its own connection and nothing else.
void ConnectionLoop::drive(Connection& c, std::uint32_t events) {
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c.peer_shut = true;
  // One that yielded its turn goes on now, whatever woke it: its output and unread input wait.
  const bool resumed = c.in == Where::ready;
  if (resumed) move(c, Where::open);
  if (c.blocked && !(events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) return;  // input waits for the output
  // Once armed for output, every read of the peer's raises an event: without input in it, or
  // output held back, there is nothing to do. Input edges seen while blocked were passed over, so
  // an unblocked connection reads on without one.
  bool readable = (resumed && c.unread) || c.blocked || (events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) != 0;
  if (!readable && !resumed) return;
  std::error_code failure;
  std::size_t budget = kTurnBytes;
  for (;;) {
    HttpSession* s = c.session.get();
    if (s && s->has_output()) {
      Flush f = flush(c.fd, *s, [this] { return files_.get(system_.now); }, budget, failure);
      if (f == Flush::failed) return finish(c, failure);
      if (f == Flush::yielded) {
        c.blocked = false;
        c.unread = readable;  // a drained socket needs no read to EAGAIN when the turn comes
        return move(c, Where::ready);
      }
      if (f == Flush::blocked) {
        if (!c.write_armed) {
          epoll_event ev{};
          ev.events = kReadEvents | EPOLLOUT;
          ev.data.ptr = &c;
          if (::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.fd, &ev) != 0) return finish(c, last_error());
          c.write_armed = true;
          // The socket may have drained between the send and the registration, whose poll then
          // reports it: nothing is lost by waiting for that event.
        }
        c.blocked = true;
        return settle(c);
      }
    }
    c.blocked = false;
    if (s && s->closing()) return finish(c, s->error());
    if (!readable) break;
    if (!s) {
      c.session = pool_.take(*routes_);
      s = c.session.get();
    }
    auto space = s->read_space();
    ssize_t n = ::recv(c.fd, space.data(), space.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        readable = false;
        continue;
      }
      return finish(c, last_error());
    }
    if (n == 0) {
      s->end_of_input();
      readable = false;
      continue;
    }
    s->commit(static_cast<std::size_t>(n));
    if (static_cast<std::size_t>(n) < space.size() && !c.peer_shut) readable = false;
  }
  settle(c);
}

// Between bursts: a quiet connection gives its session back; one with half a request keeps it and
// goes to the back of waiting_, its deadline the latest; one whose output waits for room keeps it
// without a deadline (its bytes are answers already made).
void ConnectionLoop::settle(Connection& c) {
  if (c.session && !c.blocked && c.session->quiet()) released_ += pool_.give(std::move(c.session));
  const bool partial = c.session && !c.blocked;
  if (partial) c.since = system_.now();
  move(c, partial ? Where::waiting : Where::open);
}

std::list<ConnectionLoop::Connection>& ConnectionLoop::list(Where w) {
  return w == Where::open ? open_ : w == Where::waiting ? waiting_ : ready_;
}

// To the back of the list `to` (to the back of waiting_ again when it is there already).
void ConnectionLoop::move(Connection& c, Where to) {
  if (c.in == to && to == Where::open) return;
  list(to).splice(list(to).end(), list(c.in), c.self);
  c.in = to;
}

void ConnectionLoop::finish(Connection& c, std::error_code failure) {
  if (failure) log_connection_error(failure);
  // a closing peer took a session to read its end of stream: the next connection reuses it
  if (c.session) released_ += pool_.give(std::move(c.session));
  ::shutdown(c.fd, SHUT_RDWR);
  list(c.in).erase(c.self);  // closes the descriptor
}

}  // namespace vorn::admin
