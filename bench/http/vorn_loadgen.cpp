// Unix-socket HTTP/1.1 load generator: keep-alive connections, optional pipelining, per-request latency.
// Load mode prints a summary and one "RESULT key=value ..." line; idle mode holds many quiet connections
// so that a script can read the server's memory while they are open.

#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "latency_histogram.hpp"
#include "response_parser.hpp"

namespace vorn_bench {
namespace {

// Parsed command line. Nothing writes to it once parse_options returns, which lets the worker
// threads read one instance through Shared without locking.
struct Options {
  std::string socket_path;
  std::string request_path = "/";
  std::string host = "localhost";
  std::vector<std::string> headers;
  int connections = 64;
  int pipeline = 1;
  double duration_s = 3.0;
  std::int64_t requests = 0;  // 0: run for duration_s
  double warmup_s = 0.0;
  int threads = 1;
  int idle = 0;  // > 0: idle mode with this many connections
  bool idle_request = false;
  double hold_s = -1.0;  // idle mode: < 0 holds until SIGINT or SIGTERM
};

using Clock = std::chrono::steady_clock;

// The steady clock is not moved by wall-clock adjustments and is shared by the threads, so a
// difference between two readings is a valid latency or deadline.
std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// Ends the whole process with status 2, also when called from a worker thread. Status 1 is left to
// runs that finished but saw errors, so a script can tell the two apart.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "vorn_loadgen: %s\n", what.c_str());
  std::exit(2);
}

// Reads errno when called, so it has to follow the failed call before anything else can overwrite
// errno.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

void usage(FILE* to) {
  std::fputs(
      "usage: vorn_loadgen --socket PATH [options]\n"
      "  -s, --socket PATH       Unix socket of the server (required)\n"
      "  -p, --path PATH         request target (default /)\n"
      "  -c, --connections N     concurrent keep-alive connections (default 64)\n"
      "  -d, --pipeline N        requests in flight per connection (default 1)\n"
      "  -t, --duration S        measured seconds (default 3; with --requests a time cap, default 600)\n"
      "  -n, --requests N        stop after N measured requests instead\n"
      "  -w, --warmup S          seconds of load before measuring (default 0)\n"
      "  -T, --threads N         event-loop threads (default 1)\n"
      "  -H, --header 'K: V'     extra request header (repeatable)\n"
      "      --host NAME         Host header (default localhost)\n"
      "  -i, --idle N            idle mode: open N connections, print IDLE_READY, hold, close\n"
      "      --idle-request      in idle mode, make one request on each connection before going quiet\n"
      "      --hold S            idle mode: hold S seconds (default: until SIGINT or SIGTERM)\n",
      to);
}

// Accepts the text only if it is a number to its last character: "12x" stops at x and is refused,
// and an empty text leaves end at its start. errno is cleared first because strtol sets it on
// overflow but does not reset it on success.
long parse_long(const char* text, const char* name, long min) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < min) die(std::string("bad value for ") + name + ": " + text);
  return v;
}

double parse_seconds(const char* text, const char* name) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  // Written as !(v >= 0) rather than v < 0 so that NaN, which fails every comparison, is refused
  // too.
  if (end == text || *end != '\0' || !(v >= 0)) die(std::string("bad value for ") + name + ": " + text);
  return v;
}

Options parse_options(int argc, char** argv) {
  // Long-only options get codes above any character value, so they cannot collide with the short
  // option letters in the switch.
  enum { OptHost = 1000, OptIdleRequest, OptHold };
  static const option long_options[] = {{"socket", required_argument, nullptr, 's'},
                                        {"path", required_argument, nullptr, 'p'},
                                        {"connections", required_argument, nullptr, 'c'},
                                        {"pipeline", required_argument, nullptr, 'd'},
                                        {"duration", required_argument, nullptr, 't'},
                                        {"requests", required_argument, nullptr, 'n'},
                                        {"warmup", required_argument, nullptr, 'w'},
                                        {"threads", required_argument, nullptr, 'T'},
                                        {"header", required_argument, nullptr, 'H'},
                                        {"host", required_argument, nullptr, OptHost},
                                        {"idle", required_argument, nullptr, 'i'},
                                        {"idle-request", no_argument, nullptr, OptIdleRequest},
                                        {"hold", required_argument, nullptr, OptHold},
                                        {"help", no_argument, nullptr, 'h'},
                                        {nullptr, 0, nullptr, 0}};
  Options o;
  // Tells an explicit --duration from the default. "-n 1000" alone gets the 600 s cap set below,
  // while "-n 1000 -t 3" keeps 3 s as its cap.
  bool duration_given = false;
  int c;
  while ((c = getopt_long(argc, argv, "s:p:c:d:t:n:w:T:H:i:h", long_options, nullptr)) != -1) {
    switch (c) {
      case 's':
        o.socket_path = optarg;
        break;
      case 'p':
        o.request_path = optarg;
        break;
      case 'c':
        o.connections = static_cast<int>(parse_long(optarg, "--connections", 1));
        break;
      case 'd':
        o.pipeline = static_cast<int>(parse_long(optarg, "--pipeline", 1));
        break;
      case 't':
        o.duration_s = parse_seconds(optarg, "--duration");
        duration_given = true;
        break;
      case 'n':
        o.requests = parse_long(optarg, "--requests", 1);
        break;
      case 'w':
        o.warmup_s = parse_seconds(optarg, "--warmup");
        break;
      case 'T':
        o.threads = static_cast<int>(parse_long(optarg, "--threads", 1));
        break;
      case 'H':
        o.headers.emplace_back(optarg);
        break;
      case OptHost:
        o.host = optarg;
        break;
      case 'i':
        o.idle = static_cast<int>(parse_long(optarg, "--idle", 1));
        break;
      case OptIdleRequest:
        o.idle_request = true;
        break;
      case OptHold:
        o.hold_s = parse_seconds(optarg, "--hold");
        break;
      case 'h':
        usage(stdout);
        std::exit(0);
      default:
        usage(stderr);
        std::exit(2);
    }
  }
  if (optind != argc) die(std::string("unexpected argument: ") + argv[optind]);
  if (o.socket_path.empty()) {
    usage(stderr);
    std::exit(2);
  }
  if (o.pipeline > 4096) die("--pipeline is at most 4096");
  if (o.requests == 0 && o.duration_s <= 0) die("--duration must be positive");
  if (o.requests > 0 && !duration_given) o.duration_s = 600;  // a cap only; the count decides
  // Connections are dealt out round-robin, so this gives every worker at least one: 8 threads for
  // 3 connections become 3.
  o.threads = std::min(o.threads, o.connections);
  return o;
}

// Extra headers go in verbatim, one line each. No Connection header is added by default, because
// HTTP/1.1 connections persist unless one side says otherwise. The blank line ends the request, as
// a GET here has no body.
std::string build_request(const Options& o) {
  std::string r = "GET " + o.request_path + " HTTP/1.1\r\nHost: " + o.host + "\r\n";
  for (const auto& h : o.headers) r += h + "\r\n";
  r += "\r\n";
  return r;
}

// Blocking connect: a full accept queue then waits for the server instead of failing with EAGAIN.
int connect_unix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must be shorter than sun_path, so that the zeroed address keeps a terminating NUL
  // after the copy.
  if (path.size() >= sizeof(addr.sun_path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (errno == EINTR) continue;
    // close() may change errno, and callers build their message from it, so the connect error is
    // kept across the call.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// Called only after connect_unix has returned, so connecting blocks while later reads and writes
// do not. The other file status flags are preserved.
bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Raises the soft limit on open files to what `wanted` needs, and the hard limit too when privileged.
void raise_file_limit(std::uint64_t wanted) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur >= wanted) return;
  // Raising the hard limit needs privilege. If that is refused, the soft limit is still raised as
  // far as the existing hard limit allows, so the caller may end up with less than it wanted and
  // has to check if that matters.
  if (lim.rlim_max < wanted) {
    rlimit bigger{wanted, wanted};
    if (::setrlimit(RLIMIT_NOFILE, &bigger) == 0) return;
  }
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, wanted);
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

// Each worker fills its own copy without locking. run_load merges them after the threads are
// joined.
struct Stats {
  LatencyHistogram latency;
  std::uint64_t completed = 0;
  std::uint64_t bytes = 0;
  std::uint64_t status[6] = {};  // by hundreds: [1] 1xx ... [5] 5xx, [0] anything else
  std::uint64_t socket_errors = 0;
  std::uint64_t parse_errors = 0;
  std::uint64_t reconnects = 0;
  std::uint64_t last_completion_ns = 0;

  void merge(const Stats& o) {
    latency.merge(o.latency);
    completed += o.completed;
    bytes += o.bytes;
    for (int i = 0; i < 6; ++i) status[i] += o.status[i];
    socket_errors += o.socket_errors;
    parse_errors += o.parse_errors;
    reconnects += o.reconnects;
    last_completion_ns = std::max(last_completion_ns, o.last_completion_ns);
  }
};

// State of one connection slot, which outlives its socket: reconnect puts a new descriptor into
// the same object. Workers hold it by unique_ptr because epoll stores its raw address, which must
// not move.
struct Connection {
  int fd = -1;
  ResponseParser parser;
  std::string pending_in;  // bytes fed to the parser that it could not use yet
  std::string pending_out;
  // Its size equals the pipeline depth, so it cannot overflow while in_flight stays within that
  // depth. With depth 4, head 3 and in_flight 2, the live entries are slots 3 and 0.
  std::vector<std::uint64_t> sent_at;  // ring of send times of the requests in flight
  std::size_t head = 0;
  std::size_t in_flight = 0;
  std::size_t unbudgeted = 0;  // of in_flight, the oldest ones sent during warm-up
  // Mirrors whether EPOLLOUT is registered for the socket. It is set when a write leaves bytes in
  // pending_out and cleared once they are sent.
  bool want_write = false;
  // Final state: the descriptor is closed and set to -1, and the slot is not connected again.
  bool dead = false;
};

// Filled in by run_load before the threads start, which makes the plain fields visible to them.
// From then on only budget changes, and it is atomic for that reason.
struct Shared {
  const Options* options = nullptr;
  std::string request;
  std::string request_batch;  // `pipeline` copies of the request, sliced for each write
  std::uint64_t measure_start_ns = 0;
  std::uint64_t measure_end_ns = 0;     // hard stop in request mode
  std::atomic<std::int64_t> budget{0};  // requests still to send in request mode; never below zero
};

class Worker {
 public:
  // Takes ownership of the connected, non-blocking sockets. They are registered with epoll in
  // run(), not here, so no request is sent before the measuring times are set.
  Worker(Shared& shared, std::vector<int> fds) : shared_(shared), scratch_(256 * 1024) {
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) die(errno_text("epoll_create1"));
    conns_.reserve(fds.size());
    for (int fd : fds) {
      auto c = std::make_unique<Connection>();
      c->fd = fd;
      c->sent_at.resize(static_cast<std::size_t>(shared_.options->pipeline));
      conns_.push_back(std::move(c));
    }
  }

  ~Worker() {
    for (auto& c : conns_)
      if (c->fd >= 0) ::close(c->fd);
    ::close(epoll_fd_);
  }

  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Event loop of one thread. It primes the connections with a first batch, after which arriving
  // responses trigger further sends. It ends at the deadline, when the request budget is used up
  // and answered, or when no connection is left.
  void run() {
    for (auto& c : conns_) {
      watch(*c, EPOLL_CTL_ADD);
      fill(*c, now_ns());
    }
    std::vector<epoll_event> events(512);
    for (;;) {
      std::uint64_t now = now_ns();
      if (now >= shared_.measure_end_ns) break;
      // A spent budget is not enough to stop, since answers still in flight have to be counted,
      // and a broken connection returns its unanswered requests to the budget.
      if (request_mode() && budget_spent() && in_flight_total() == 0) break;
      if (live_ == 0) break;
      const auto left_ms = (shared_.measure_end_ns - now) / 1'000'000;
      // The division rounds down, so 0.4 ms left would give a timeout of 0 and a busy loop; adding
      // 1 avoids that. The 20 ms ceiling makes a quiet worker look again at the budget, which
      // other threads may have spent or refilled.
      const int timeout = static_cast<int>(std::min<std::uint64_t>(left_ms + 1, 20));
      const int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        die(errno_text("epoll_wait"));
      }
      for (int i = 0; i < n; ++i) {
        auto* c = static_cast<Connection*>(events[static_cast<std::size_t>(i)].data.ptr);
        const auto ev = events[static_cast<std::size_t>(i)].events;
        if (c->dead) continue;
        if ((ev & EPOLLOUT) && c->want_write) flush(*c);
        // flush may have retired the connection, hence the second check of dead. If it was
        // replaced instead, reading the new non-blocking socket simply finds nothing yet.
        if (!c->dead && (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))) on_readable(*c);
      }
    }
  }

  const Stats& stats() const { return stats_; }

 private:
  bool request_mode() const { return shared_.options->requests > 0; }
  // Relaxed order suffices because the counter guards no other data; only its own value matters.
  bool budget_spent() const { return shared_.budget.load(std::memory_order_relaxed) <= 0; }

  std::size_t in_flight_total() const {
    std::size_t n = 0;
    for (const auto& c : conns_)
      if (!c->dead) n += c->in_flight;
    return n;
  }

  // Derives the event mask from want_write, so callers must update that flag first. Registration
  // is level-triggered: unread input is reported again on the next wait. Adding also counts the
  // connection as live, which reconnect undoes when it removes the socket.
  void watch(Connection& c, int op) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | (c.want_write ? EPOLLOUT : 0u);
    ev.data.ptr = &c;
    if (::epoll_ctl(epoll_fd_, op, c.fd, &ev) != 0) die(errno_text("epoll_ctl"));
    if (op == EPOLL_CTL_ADD) ++live_;
  }

  // The window is half-open: a time equal to the start counts, one equal to the end does not.
  bool in_window(std::uint64_t t) const { return t >= shared_.measure_start_ns && t < shared_.measure_end_ns; }

  // Tops the connection up to `pipeline` requests in flight, in one write.
  void fill(Connection& c, std::uint64_t now) {
    const auto depth = static_cast<std::size_t>(shared_.options->pipeline);
    std::size_t k = depth - c.in_flight;
    if (k == 0) return;
    if (request_mode()) {
      // Budget is claimed before sending, so threads cannot together send more measured requests
      // than asked for. If another thread changes the counter first, the exchange reloads left and
      // take is worked out again. With 3 left and 8 wanted, this connection takes 3 and the budget
      // becomes 0; later callers return without sending.
      if (now >= shared_.measure_start_ns) {
        const auto want = static_cast<std::int64_t>(k);
        std::int64_t left = shared_.budget.load(std::memory_order_relaxed);
        std::int64_t take = 0;
        do {
          if (left <= 0) return;
          take = std::min(left, want);
        } while (!shared_.budget.compare_exchange_weak(left, left - take, std::memory_order_relaxed));
        k = static_cast<std::size_t>(take);
      } else {
        c.unbudgeted += k;  // warm-up requests are not counted against --requests
      }
    }
    // New send times go behind the ones already waiting, wrapping at the depth. With depth 4, head
    // 2 and 1 in flight, two new requests use slots 3 and 0.
    for (std::size_t i = 0; i < k; ++i) c.sent_at[(c.head + c.in_flight + i) % depth] = now;
    c.in_flight += k;
    const std::size_t bytes = k * shared_.request.size();
    // Earlier bytes are still waiting, possibly from the middle of a request. Sending directly
    // would put new bytes ahead of them and corrupt the stream, so the new requests queue behind
    // and flush sends them.
    if (!c.pending_out.empty()) {
      c.pending_out.append(shared_.request_batch.data(), bytes);
      return;
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // would kill the process.
    const ssize_t w = ::send(c.fd, shared_.request_batch.data(), bytes, MSG_NOSIGNAL);
    if (w == static_cast<ssize_t>(bytes)) return;
    if (w < 0 && errno != EAGAIN && errno != EINTR) {
      fail(c, true);
      return;
    }
    // A full socket buffer counts as zero bytes written. If 120 of 200 bytes went out, the last 80
    // are stored, even if that cuts a request in two, and EPOLLOUT tells when to continue.
    const std::size_t done = w > 0 ? static_cast<std::size_t>(w) : 0;
    c.pending_out.assign(shared_.request_batch.data() + done, bytes - done);
    c.want_write = true;
    watch(c, EPOLL_CTL_MOD);
  }

  void flush(Connection& c) {
    while (!c.pending_out.empty()) {
      const ssize_t w = ::send(c.fd, c.pending_out.data(), c.pending_out.size(), MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR) continue;
        // The socket is full again. EPOLLOUT stays registered, so the loop comes back here when
        // there is room.
        if (errno == EAGAIN) return;
        fail(c, true);
        return;
      }
      c.pending_out.erase(0, static_cast<std::size_t>(w));
    }
    // Drop EPOLLOUT once nothing is waiting; a level-triggered writable socket would otherwise
    // wake the loop all the time.
    c.want_write = false;
    watch(c, EPOLL_CTL_MOD);
  }

  void on_readable(Connection& c) {
    for (;;) {
      const ssize_t n = ::recv(c.fd, scratch_.data(), scratch_.size(), 0);
      if (n > 0) {
        const std::uint64_t now = now_ns();
        if (in_window(now)) stats_.bytes += static_cast<std::uint64_t>(n);
        // On false the connection was replaced or retired, and a replacement has already been
        // filled by reconnect, so nothing more may be done with the old state here.
        if (!consume(c, scratch_.data(), static_cast<std::size_t>(n), now)) return;
        // A short read suggests the socket is drained, which saves a recv that would only return
        // EAGAIN. Anything arriving later, including end of stream, is reported by epoll again.
        if (static_cast<std::size_t>(n) < scratch_.size()) break;
        continue;
      }
      if (n == 0) {
        on_eof(c);
        return;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      fail(c, true);
      return;
    }
    // Refill only after the input is processed, so the slots freed by several responses are used
    // by one send.
    fill(c, now_ns());
  }

  // Returns false when the connection was closed or replaced while parsing.
  bool consume(Connection& c, const char* data, std::size_t len, std::uint64_t now) {
    const char* p = data;
    // The parser needs a header block in one piece, so leftover bytes are joined with the new ones
    // and parsed from there. Without leftovers the receive buffer is parsed in place, with no
    // copy.
    if (!c.pending_in.empty()) {
      c.pending_in.append(data, len);
      p = c.pending_in.data();
      len = c.pending_in.size();
    }
    std::size_t off = 0;
    while (off < len) {
      const auto step = c.parser.feed(p + off, len - off);
      off += step.consumed;
      if (step.error) {
        ++stats_.parse_errors;
        fail(c, false);
        return false;
      }
      if (step.complete) {
        if (!on_response(c, step.status, now)) {
          ++stats_.parse_errors;  // a response nobody asked for
          fail(c, false);
          return false;
        }
        // The server will answer nothing more on this connection. Pipelined requests still in
        // flight are dropped by reconnect and not counted as errors. Returning at once matters
        // because reconnect clears pending_in, which p may point into.
        if (step.close) {
          reconnect(c);
          return false;
        }
      } else if (step.consumed == 0) {
        break;
      }
    }
    // Keep only the unparsed tail. If p still points at the receive buffer, pending_in was empty
    // and gets a copy, since the next recv overwrites that buffer; otherwise the parsed front is
    // cut off.
    if (p == data) {
      c.pending_in.assign(p + off, len - off);
    } else {
      c.pending_in.erase(0, off);
    }
    return true;
  }

  // Matches a response to the oldest request in flight, as HTTP/1.1 answers pipelined requests in
  // order. Returns false if none was waiting.
  bool on_response(Connection& c, int status, std::uint64_t now) {
    if (c.in_flight == 0) return false;
    const std::uint64_t sent = c.sent_at[c.head];
    c.head = (c.head + 1) % c.sent_at.size();
    --c.in_flight;
    // Warm-up requests precede budgeted ones on a connection, so the oldest answers use up this
    // count first.
    if (c.unbudgeted > 0) --c.unbudgeted;
    // The time of arrival decides, not the time of sending: a request sent during warm-up but
    // answered inside the window is recorded with its full latency.
    if (in_window(now)) {
      stats_.latency.record(now - sent);
      ++stats_.completed;
      ++stats_.status[status >= 100 && status < 600 ? status / 100 : 0];
      stats_.last_completion_ns = now;
    }
    return true;
  }

  void on_eof(Connection& c) {
    // End of stream may itself be the end of a valid response, one with neither a length nor
    // chunked coding. Only the parser knows, so it is asked before the close is judged.
    const auto step = c.parser.finish();
    if (step.complete) {
      on_response(c, step.status, now_ns());
      reconnect(c);
    } else if (step.error || c.in_flight > 0) {
      // Counts one error per closed connection, however many requests were unanswered.
      ++stats_.socket_errors;  // closed with requests unanswered
      reconnect(c);
    } else {
      reconnect(c);  // the server ended an idle keep-alive connection
    }
  }

  // Callers that pass false have already counted the failure as a parse error, so it is not
  // counted twice.
  void fail(Connection& c, bool socket_error) {
    if (socket_error) ++stats_.socket_errors;
    reconnect(c);
  }

  // Replaces the connection; the requests it had in flight are abandoned.
  void reconnect(Connection& c) {
    // Gives back budgeted requests that will get no answer, so others can be sent in their place:
    // 5 in flight with 2 from warm-up return 3. This must come before the counters are reset and
    // before the budget check below, which could otherwise retire the connection with work left.
    if (request_mode() && c.in_flight > c.unbudgeted)
      shared_.budget.fetch_add(static_cast<std::int64_t>(c.in_flight - c.unbudgeted), std::memory_order_relaxed);
    c.unbudgeted = 0;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    // Only a successful re-registration in watch counts it again, so once all slots are dead live_
    // reaches 0 and run() stops.
    --live_;
    c.fd = -1;
    c.parser.reset();
    c.pending_in.clear();
    c.pending_out.clear();
    c.in_flight = 0;
    c.head = 0;
    c.want_write = false;
    const std::uint64_t now = now_ns();
    if (now >= shared_.measure_end_ns || (request_mode() && budget_spent())) {
      c.dead = true;
      return;
    }
    const int fd = connect_unix(shared_.options->socket_path);
    if (fd < 0 || !set_nonblocking(fd)) {
      if (fd >= 0) ::close(fd);
      // A failed connect is not retried: the slot stays dead for the rest of the run and the load
      // continues on fewer connections.
      ++stats_.socket_errors;
      c.dead = true;
      return;
    }
    ++stats_.reconnects;
    c.fd = fd;
    watch(c, EPOLL_CTL_ADD);
    // now was read before connecting, so the latency of this first batch includes the time the
    // connect took.
    fill(c, now);
  }

  Shared& shared_;
  int epoll_fd_ = -1;
  std::vector<std::unique_ptr<Connection>> conns_;
  std::vector<char> scratch_;
  std::size_t live_ = 0;
  Stats stats_;
};

int run_load(const Options& o) {
  raise_file_limit(static_cast<std::uint64_t>(o.connections) + 64);
  Shared shared;
  shared.options = &o;
  shared.request = build_request(o);
  // Because the copies are identical, the first k * request.size() bytes are k whole requests for
  // any k up to the pipeline depth.
  for (int i = 0; i < o.pipeline; ++i) shared.request_batch += shared.request;
  shared.budget = o.requests;

  std::vector<std::vector<int>> per_thread(static_cast<std::size_t>(o.threads));
  // All connections are open before the clock starts, so connecting is not measured. Here a
  // failure ends the program, unlike in reconnect. Five connections on two threads are split 3 and
  // 2.
  for (int i = 0; i < o.connections; ++i) {
    const int fd = connect_unix(o.socket_path);
    if (fd < 0) die(errno_text(("connect " + o.socket_path).c_str()));
    if (!set_nonblocking(fd)) die(errno_text("fcntl"));
    per_thread[static_cast<std::size_t>(i % o.threads)].push_back(fd);
  }

  std::vector<std::unique_ptr<Worker>> workers;
  for (auto& fds : per_thread) workers.push_back(std::make_unique<Worker>(shared, std::move(fds)));

  // Processor time and elapsed time are both taken around the whole run, warm-up included, so
  // their ratio is consistent: 6 processor seconds in 3 s give 2.00.
  rusage usage_before{};
  ::getrusage(RUSAGE_SELF, &usage_before);
  const std::uint64_t start = now_ns();
  shared.measure_start_ns = start + static_cast<std::uint64_t>(o.warmup_s * 1e9);
  shared.measure_end_ns = shared.measure_start_ns + static_cast<std::uint64_t>(o.duration_s * 1e9);

  std::vector<std::thread> threads;
  for (auto& w : workers) threads.emplace_back([&w] { w->run(); });
  // Worker statistics are plain fields, so they may be read only after the threads have ended.
  for (auto& t : threads) t.join();
  const std::uint64_t finish = now_ns();
  rusage usage_after{};
  ::getrusage(RUSAGE_SELF, &usage_after);
  const auto cpu_s = [](const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  // Processors the generator itself kept busy: near --threads means it, not the server, was the limit.
  const double client_cpu = (cpu_s(usage_after) - cpu_s(usage_before)) / (static_cast<double>(finish - start) / 1e9);

  Stats total;
  for (auto& w : workers) total.merge(w->stats());

  double seconds = o.duration_s;
  // With a request count, the rate is taken up to the last answer, not the time cap: 1000 requests
  // done 0.5 s into the window give 2000 req/s. If nothing completed, the configured duration
  // stays.
  if (o.requests > 0 && total.last_completion_ns > shared.measure_start_ns)
    seconds = static_cast<double>(total.last_completion_ns - shared.measure_start_ns) / 1e9;
  const double rps = seconds > 0 ? static_cast<double>(total.completed) / seconds : 0;
  // Bytes are counted as received from the socket, so headers and chunk framing are included.
  const double mbps = seconds > 0 ? static_cast<double>(total.bytes) / 1e6 / seconds : 0;
  const auto us = [](std::uint64_t ns) { return static_cast<double>(ns) / 1000.0; };
  const double p50 = us(total.latency.percentile(0.50));
  const double p90 = us(total.latency.percentile(0.90));
  const double p99 = us(total.latency.percentile(0.99));
  const double p999 = us(total.latency.percentile(0.999));
  const double max = us(total.latency.max());
  const std::uint64_t non2xx = total.completed - total.status[2];
  const std::uint64_t errors = non2xx + total.socket_errors + total.parse_errors;

  std::printf("%s %s: %d connections, pipeline %d, %d threads, %.2f s measured after %.2f s warm-up\n",
              o.socket_path.c_str(), o.request_path.c_str(), o.connections, o.pipeline, o.threads, seconds, o.warmup_s);
  std::printf("  requests %llu  %.1f req/s  %.2f MB/s\n", static_cast<unsigned long long>(total.completed), rps, mbps);
  std::printf("  latency us: p50 %.1f  p90 %.1f  p99 %.1f  p99.9 %.1f  max %.1f\n", p50, p90, p99, p999, max);
  std::printf("  generator busy on %.2f processors\n", client_cpu);
  std::printf(
      "  status: 1xx %llu 2xx %llu 3xx %llu 4xx %llu 5xx %llu other %llu; socket errors %llu, "
      "parse errors %llu, reconnects %llu\n",
      static_cast<unsigned long long>(total.status[1]), static_cast<unsigned long long>(total.status[2]),
      static_cast<unsigned long long>(total.status[3]), static_cast<unsigned long long>(total.status[4]),
      static_cast<unsigned long long>(total.status[5]), static_cast<unsigned long long>(total.status[0]),
      static_cast<unsigned long long>(total.socket_errors), static_cast<unsigned long long>(total.parse_errors),
      static_cast<unsigned long long>(total.reconnects));
  std::printf(
      "RESULT rps=%.1f mbps=%.3f p50_us=%.1f p90_us=%.1f p99_us=%.1f p999_us=%.1f max_us=%.1f errors=%llu "
      "requests=%llu non2xx=%llu socket_errors=%llu parse_errors=%llu reconnects=%llu seconds=%.3f "
      "connections=%d pipeline=%d threads=%d client_cpu=%.2f\n",
      rps, mbps, p50, p90, p99, p999, max, static_cast<unsigned long long>(errors),
      static_cast<unsigned long long>(total.completed), static_cast<unsigned long long>(non2xx),
      static_cast<unsigned long long>(total.socket_errors), static_cast<unsigned long long>(total.parse_errors),
      static_cast<unsigned long long>(total.reconnects), seconds, o.connections, o.pipeline, o.threads, client_cpu);
  return errors == 0 ? 0 : 1;
}

// One blocking request/response on fd; false when the server did not answer with a whole response.
bool round_trip(int fd, const std::string& request, int* status) {
  std::size_t off = 0;
  while (off < request.size()) {
    const ssize_t w = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<std::size_t>(w);
  }
  ResponseParser parser;
  std::string buf;
  char chunk[16 * 1024];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of stream and a receive error both land here. finish() accepts the response only if
      // closing the stream is what ends it.
      const auto step = parser.finish();
      *status = step.status;
      return step.complete;
    }
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t used = 0;
    for (;;) {
      const auto step = parser.feed(buf.data() + used, buf.size() - used);
      used += step.consumed;
      if (step.error) return false;
      if (step.complete) {
        *status = step.status;
        // The idle test needs the connection to stay open and quiet afterwards, so an announced
        // close or surplus bytes count as failure even when the response itself was whole.
        return !step.close && used == buf.size();  // a kept-alive connection with nothing extra
      }
      if (step.consumed == 0 || used == buf.size()) break;
    }
    // The unparsed tail stays at the front, so the next recv completes it in one contiguous piece.
    buf.erase(0, used);
  }
}

int run_idle(const Options& o) {
  raise_file_limit(static_cast<std::uint64_t>(o.idle) + 64);
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // Raising the limit may have fallen short, so it is read back and the run refused up front, not
  // part way through opening connections.
  if (lim.rlim_cur < static_cast<rlim_t>(o.idle) + 16)
    die("open-file limit " + std::to_string(lim.rlim_cur) + " is too low for " + std::to_string(o.idle) +
        " connections");

  // Signals are taken synchronously below; block them before any thread could see them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const std::string request = build_request(o);
  const std::uint64_t t0 = now_ns();
  std::vector<int> fds;
  fds.reserve(static_cast<std::size_t>(o.idle));
  for (int i = 0; i < o.idle; ++i) {
    const int fd = connect_unix(o.socket_path);
    if (fd < 0) die(errno_text(("connect #" + std::to_string(i) + " " + o.socket_path).c_str()));
    fds.push_back(fd);
  }
  int failed = 0, status = 0;
  if (o.idle_request) {
    // The sockets are still blocking, as round_trip requires, and are served one after another.
    // Failures are counted without stopping and make the exit status 1.
    for (int fd : fds)
      if (!round_trip(fd, request, &status) || status / 100 != 2) ++failed;
  }
  // The accept queue is first in, first out: once a newer connection is answered, the server has
  // accepted every idle one before it.
  const int probe = connect_unix(o.socket_path);
  if (probe < 0 || !round_trip(probe, request, &status)) die("probe request after the idle connections failed");
  ::close(probe);
  const double connect_s = static_cast<double>(now_ns() - t0) / 1e9;
  std::printf("IDLE_READY connections=%d failed_requests=%d seconds=%.3f\n", o.idle, failed, connect_s);
  // Output to a pipe is buffered, so without the flush a script waiting for this line would not
  // see it during the hold.
  std::fflush(stdout);

  if (o.hold_s >= 0) {
    const auto whole = static_cast<time_t>(o.hold_s);
    // Splits the seconds for timespec: 2.5 becomes 2 s and 500,000,000 ns.
    const timespec ts{whole, static_cast<long>((o.hold_s - static_cast<double>(whole)) * 1e9)};
    // Both a stop signal and the timeout, which fails with EAGAIN, end the loop; only an
    // interruption by some other signal repeats the wait.
    while (sigtimedwait(&stop_signals, nullptr, &ts) < 0 && errno == EINTR) {
    }
  } else {
    int sig = 0;
    // A stop signal that came while connections were being opened is still pending, because it was
    // blocked, and ends this wait at once.
    sigwait(&stop_signals, &sig);
  }

  // A server that dropped idle connections shows up here as readable or hung-up sockets.
  std::vector<pollfd> pfds;
  pfds.reserve(fds.size());
  for (int fd : fds) pfds.push_back(pollfd{fd, POLLIN, 0});
  ::poll(pfds.data(), pfds.size(), 0);
  // No answer is outstanding on these sockets, so a readable one means end of stream or bytes that
  // were not asked for; both count as dropped.
  const auto dropped =
      std::count_if(pfds.begin(), pfds.end(), [](const pollfd& p) { return (p.revents & (POLLIN | POLLHUP)) != 0; });
  for (int fd : fds) ::close(fd);
  std::printf("IDLE_CLOSED connections=%d dropped_by_server=%ld\n", o.idle, static_cast<long>(dropped));
  std::fflush(stdout);
  return dropped == 0 && failed == 0 ? 0 : 1;
}

}  // namespace
}  // namespace vorn_bench

int main(int argc, char** argv) {
  const auto options = vorn_bench::parse_options(argc, argv);
  return options.idle > 0 ? vorn_bench::run_idle(options) : vorn_bench::run_load(options);
}
