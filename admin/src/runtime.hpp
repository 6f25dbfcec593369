// The asynchronous runtime: the main thread's context (start-up, accept loop, signals) and one
// single-threaded worker context per available processor for the connections.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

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
  boost::asio::io_context& next_worker();
  std::size_t worker_count() const { return workers_.size(); }

  // Stops the workers, joins them and destroys what still runs on them: connection tasks are
  // cancelled and their sockets closed. Idempotent.
  void shutdown();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  boost::asio::io_context main_{1};
  std::vector<std::unique_ptr<boost::asio::io_context>> workers_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace vorn::admin
