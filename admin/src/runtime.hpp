// The runtime: the main thread's context (start-up, accept loop, signals) and one worker thread
// per available processor, each with its own readiness loop for the connections it owns.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "connection.hpp"

namespace vorn::admin {

// Processors this process may run on (sched_getaffinity), so taskset and CPU limits count.
unsigned available_processors();

class Runtime {
 public:
  // Starts the worker threads; throws std::system_error when that is impossible. A test passes a
  // system whose wait fails.
  explicit Runtime(unsigned workers, ConnectionLoop::System system = ConnectionLoop::real_system());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& main_context() { return main_; }
  std::size_t worker_count() const { return workers_.size(); }

  // Hands connected, non-blocking sockets to the workers, round robin, waking each worker once for
  // its share of the batch, and passing over workers whose loop has ended: a connection never waits
  // on a loop that will not serve it. The runtime owns the descriptors from here on; with no worker
  // left they are closed at once. From one thread at a time (the accept loop's).
  void adopt(std::span<const int> fds, const std::shared_ptr<const RouteTable>& routes);

  // Runs handler on the main context, once, when a worker's loop has ended on its own error (its
  // wait failed: the worker has closed its connections and takes no more). Set it before the main
  // context runs.
  void on_worker_failure(std::function<void(std::error_code)> handler) { on_failure_ = std::move(handler); }

  // Stops the workers, joins them and closes the connections they still hold, without finishing
  // requests in progress. Idempotent.
  void shutdown();

 private:
  void failed(std::error_code ec);

  boost::asio::io_context main_{1};
  std::vector<std::unique_ptr<ConnectionLoop>> workers_;
  std::vector<std::thread> threads_;
  // adopt()'s: the next worker in turn, and each worker's share of the batch
  std::size_t next_ = 0;
  std::vector<std::vector<int>> shares_;
  std::atomic<bool> failure_reported_{false};
  std::function<void(std::error_code)> on_failure_;  // main thread only
};

}  // namespace vorn::admin
