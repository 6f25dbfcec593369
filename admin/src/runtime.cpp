#include "runtime.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>

namespace vorn::admin {

unsigned available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}

namespace {

// Makes the descriptor table as large as the open-file limit lets it be (at most 65536 entries,
// 0.5 MiB of kernel memory), while the process has one thread. The kernel grows the table by
// doubling as descriptors are opened, and in a process of several threads each step waits for an
// RCU grace period: here 28 to 44 ms a step, 150 to 190 ms on the way to 16384, all of it spent
// inside the accept loop's accept4 while a client opening thousands of connections at once fills
// the backlog and meets EAGAIN. With one thread the same growth takes 0.1 ms.
void grow_descriptor_table() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  const auto top = static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 65536)) - 1;
  int probe = ::eventfd(0, EFD_CLOEXEC);
  if (probe < 0) return;
  int high = ::fcntl(probe, F_DUPFD_CLOEXEC, top);
  if (high >= 0) ::close(high);
  ::close(probe);
}

}  // namespace

Runtime::Runtime(unsigned workers, ConnectionLoop::System system) {
  if (workers == 0) workers = 1;
  try {
    // Each loop's descriptors (epoll set, wake-up) are made here, before any connection: a
    // connection accepted while descriptors are short must not find its worker unable to start.
    // The first loop sends the embedded files from the executable, every other from a copy.
    for (unsigned i = 0; i < workers; ++i)
      workers_.push_back(std::make_unique<ConnectionLoop>(
          system, i == 0 ? AssetFile::Source::executable : AssetFile::Source::copy));
    grow_descriptor_table();
    for (auto& loop : workers_)
      threads_.emplace_back([this, l = loop.get()] {
        if (auto ec = l->run()) failed(ec);
      });
  } catch (...) {
    shutdown();
    throw;
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::adopt(std::span<const int> fds, const std::shared_ptr<const RouteTable>& routes) {
  const std::size_t n = workers_.size();
  shares_.resize(n);
  for (int fd : fds) shares_[next_++ % n].push_back(fd);
  for (std::size_t w = 0; w < n; ++w) {
    auto& share = shares_[w];
    if (share.empty()) continue;
    std::size_t tried = 0;
    while (tried < n && !workers_[(w + tried) % n]->adopt(share, routes)) ++tried;
    if (tried == n)
      for (int fd : share) ::close(fd);
    share.clear();
  }
}

void Runtime::failed(std::error_code ec) {
  if (failure_reported_.exchange(true)) return;  // the handler ends the process: once is enough
  boost::asio::post(main_, [this, ec] {
    if (on_failure_) on_failure_(ec);
  });
}

void Runtime::shutdown() {
  for (auto& loop : workers_) loop->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  // Destroying a loop closes the connections it still holds.
  workers_.clear();
}

}  // namespace vorn::admin
