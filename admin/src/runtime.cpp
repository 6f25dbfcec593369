#include "runtime.hpp"

#include <sched.h>

#include <boost/asio/local/stream_protocol.hpp>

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
    for (unsigned i = 0; i < workers; ++i) {
      // One thread per context: the epoll edge seen by a connection can never be taken by a
      // second thread between its last non-blocking read and its next wait.
      workers_.push_back(std::make_unique<boost::asio::io_context>(1));
      guards_.emplace_back(workers_.back()->get_executor());
      // The reactor (epoll, eventfd, timerfd) is made when its first socket appears; make it now,
      // or a connection accepted while descriptors are short would fail in a way that cannot be
      // answered.
      boost::asio::local::stream_protocol::socket warm(*workers_.back());
    }
    for (auto& ctx : workers_) threads_.emplace_back([c = ctx.get()] { c->run(); });
  } catch (...) {
    shutdown();
    throw;
  }
}

Runtime::~Runtime() { shutdown(); }

boost::asio::io_context& Runtime::next_worker() {
  return *workers_[next_.fetch_add(1, std::memory_order_relaxed) % workers_.size()];
}

void Runtime::shutdown() {
  guards_.clear();
  for (auto& ctx : workers_) ctx->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  // Destroying a context destroys the coroutine frames parked on it, closing their sockets.
  workers_.clear();
}

}  // namespace vorn::admin
