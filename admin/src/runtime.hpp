// The runtime: the main thread's context (start-up, accept loop, signals) and one worker thread
// per available processor, each with its own readiness loop for the connections it owns.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "connection.hpp"

namespace vorn::admin {

// Processors this process may run on (sched_getaffinity), so taskset and CPU limits count.
unsigned available_processors();

class Runtime {
 public:
  // Starts the worker threads; throws std::system_error when that is impossible.
  explicit Runtime(unsigned workers);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& main_context() { return main_; }
  // Round-robin choice of the worker that owns the next connection.
  ConnectionLoop& next_worker();
  std::size_t worker_count() const { return workers_.size(); }

  // Stops the workers, joins them and closes the connections they still hold, without finishing
  // requests in progress. Idempotent.
  void shutdown();

 private:
  boost::asio::io_context main_{1};
  std::vector<std::unique_ptr<ConnectionLoop>> workers_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace vorn::admin
