#include "runtime.hpp"

#include <sched.h>
#include <unistd.h>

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

Runtime::Runtime(unsigned workers, ConnectionLoop::System system) {
  if (workers == 0) workers = 1;
  try {
    // Each loop's descriptors (epoll set, wake-up) are made here, before any connection: a
    // connection accepted while descriptors are short must not find its worker unable to start.
    for (unsigned i = 0; i < workers; ++i) workers_.push_back(std::make_unique<ConnectionLoop>(system));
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

void Runtime::adopt(int fd, std::shared_ptr<const RouteTable> routes) {
  const std::size_t first = next_.fetch_add(1, std::memory_order_relaxed);
  for (std::size_t i = 0; i < workers_.size(); ++i)
    if (workers_[(first + i) % workers_.size()]->adopt(fd, routes)) return;
  ::close(fd);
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
