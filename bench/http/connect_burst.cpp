// Opens many connections to a Unix socket at once, as a proxy does when it starts or reconnects,
// with non-blocking connects: a full accept queue answers EAGAIN, and each one is counted and
// retried after a pause. Then one request on every connection shows that each was served.
// Prints one "RESULT key=value ..." line; exit status 1 when a connection was not served.
// With --stall W --server-pid P, every connection then sends half a request, in W waves 150 ms
// apart, and stays: the server's resident memory is read before and after (stall_bytes_per_conn).
#include <fcntl.h>
#include <getopt.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "response_parser.hpp"

namespace {

struct Options {
  std::string socket_path;
  int connections = 10000;
  int threads = 2;
  int pause_us = 1000;  // between a refused connect and its retry
  int stall_waves = 0;
  bool pregrow = false;
  int server_pid = 0;
  std::string request = "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n";
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "connect_burst: %s\n", what.c_str());
  std::exit(2);
}

constexpr const char* kUsage =
    "usage: connect_burst [-n CONNECTIONS] [-t THREADS] [-p PAUSE_US] [--pregrow] [--stall WAVES --server-pid PID] "
    "SOCKET";

Options parse(int argc, char** argv) {
  Options o;
  const option longs[] = {{"connections", required_argument, nullptr, 'n'},
                          {"threads", required_argument, nullptr, 't'},
                          {"pause-us", required_argument, nullptr, 'p'},
                          {"stall", required_argument, nullptr, 's'},
                          {"server-pid", required_argument, nullptr, 'P'},
                          {"pregrow", no_argument, nullptr, 'g'},
                          {nullptr, 0, nullptr, 0}};
  for (int c; (c = getopt_long(argc, argv, "n:t:p:s:P:g", longs, nullptr)) != -1;) {
    switch (c) {
      case 'n':
        o.connections = std::atoi(optarg);
        break;
      case 't':
        o.threads = std::atoi(optarg);
        break;
      case 'p':
        o.pause_us = std::atoi(optarg);
        break;
      case 's':
        o.stall_waves = std::atoi(optarg);
        break;
      case 'P':
        o.server_pid = std::atoi(optarg);
        break;
      case 'g':
        o.pregrow = true;
        break;
      default:
        die(kUsage);
    }
  }
  if (optind + 1 != argc) die(kUsage);
  o.socket_path = argv[optind];
  if (o.connections < 1 || o.threads < 1 || o.pause_us < 0 || o.stall_waves < 0) die("counts must be positive");
  if (o.stall_waves > 0 && o.server_pid <= 0) die("--stall needs --server-pid");
  return o;
}

struct Tally {
  std::uint64_t retries = 0;  // EAGAIN answers to connect
  std::uint64_t delayed = 0;  // connections that met at least one
  std::uint64_t failed = 0;   // connect failed otherwise
};

// Connects fds.size() sockets; each EAGAIN is counted, then the same socket tries again.
Tally connect_all(const Options& o, const sockaddr_un& addr, std::vector<int>& fds) {
  Tally t;
  for (int& fd : fds) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) die(std::string("socket: ") + std::strerror(errno));
    bool refused = false;
    while (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        ++t.failed;
        ::close(fd);
        fd = -1;
        break;
      }
      ++t.retries;
      refused = true;
      if (o.pause_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(o.pause_us));
    }
    if (refused) ++t.delayed;
  }
  return t;
}

// One request and its whole response; false unless that is a 200.
bool served(int fd, const std::string& request) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
  vorn_bench::ResponseParser parser;
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
    const auto step = parser.feed(got.data(), got.size());
    if (step.error) return false;
    if (step.complete) return step.status == 200;
    got.erase(0, step.consumed);
  }
}

// VmRSS of a process, in KiB (summed over its threads, which share it).
long resident_kib(int pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) die("cannot read the server's /proc status");
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::strtol(line + 6, nullptr, 10);
  std::fclose(f);
  return kib;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (o.socket_path.size() >= sizeof addr.sun_path) die("socket path too long");
  std::memcpy(addr.sun_path, o.socket_path.data(), o.socket_path.size());

  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < static_cast<rlim_t>(o.connections) + 16) die("open-file limit too low");
  // --pregrow: the descriptor table grown now, with one thread. Grown by the connecting threads,
  // each doubling waits for an RCU grace period (tens of ms here) and the burst comes in pulses, as
  // from an ordinary client; pregrown, the connects come as fast as the kernel takes them.
  if (o.pregrow)
    if (int high = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, o.connections + 15); high >= 0) ::close(high);

  std::vector<std::vector<int>> shares(static_cast<std::size_t>(o.threads));
  for (int i = 0; i < o.connections; ++i) shares[static_cast<std::size_t>(i % o.threads)].push_back(-1);
  std::vector<Tally> tallies(shares.size());
  std::latch start(o.threads + 1);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < shares.size(); ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      tallies[i] = connect_all(o, addr, shares[i]);
    });
  start.arrive_and_wait();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto& t : threads) t.join();
  const double connect_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  Tally total;
  for (const auto& t : tallies) {
    total.retries += t.retries;
    total.delayed += t.delayed;
    total.failed += t.failed;
  }
  std::vector<int> connected;
  for (const auto& share : shares)
    for (int fd : share)
      if (fd >= 0) connected.push_back(fd);
  std::uint64_t answered = 0;
  for (int fd : connected)
    if (served(fd, o.request)) ++answered;

  // Stalled requests, the waves further apart than a server would wait before it tidies up.
  long stall_bytes = -1;
  if (o.stall_waves > 0 && !connected.empty()) {
    const std::string half = "GET /health HTTP/1.1\r\nHost: localhost\r\nX-Unfinished: ";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long before = resident_kib(o.server_pid);
    const std::size_t per_wave = (connected.size() + o.stall_waves - 1) / o.stall_waves;
    for (std::size_t i = 0; i < connected.size(); ++i) {
      if (i > 0 && i % per_wave == 0) std::this_thread::sleep_for(std::chrono::milliseconds(150));
      ::send(connected[i], half.data(), half.size(), MSG_NOSIGNAL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stall_bytes = (resident_kib(o.server_pid) - before) * 1024 / static_cast<long>(connected.size());
  }
  for (int fd : connected) ::close(fd);

  std::printf(
      "RESULT connections=%d threads=%d retries=%llu delayed_connections=%llu failed=%llu served=%llu "
      "connect_s=%.3f",
      o.connections, o.threads, static_cast<unsigned long long>(total.retries),
      static_cast<unsigned long long>(total.delayed), static_cast<unsigned long long>(total.failed),
      static_cast<unsigned long long>(answered), connect_s);
  if (stall_bytes >= 0) std::printf(" stall_bytes_per_conn=%ld", stall_bytes);
  std::printf("\n");
  return answered == static_cast<std::uint64_t>(o.connections) ? 0 : 1;
}
