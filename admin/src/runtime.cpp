#include "runtime.hpp"

#include <sched.h>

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

Runtime::Runtime(unsigned workers) {
  if (workers == 0) workers = 1;
  try {
    // Each loop's descriptors (epoll set, wake-up) are made here, before any connection: a
    // connection accepted while descriptors are short must not find its worker unable to start.
    for (unsigned i = 0; i < workers; ++i) workers_.push_back(std::make_unique<ConnectionLoop>());
    for (auto& loop : workers_) threads_.emplace_back([l = loop.get()] { l->run(); });
  } catch (...) {
    shutdown();
    throw;
  }
}

Runtime::~Runtime() { shutdown(); }

ConnectionLoop& Runtime::next_worker() {
  return *workers_[next_.fetch_add(1, std::memory_order_relaxed) % workers_.size()];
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
