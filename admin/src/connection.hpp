// The accepted connections of one worker thread, served as HTTP/1 until the peer leaves, an error
// occurs or the runtime shuts down.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "routes.hpp"

namespace vorn::admin {

// One worker's readiness loop. Every socket is registered once, edge-triggered, in the worker's own
// epoll set and stays there for its whole life: a request at pipelining depth 1 then costs one
// recv and one send, and a batch of ready connections one epoll_wait, with no re-arming of the
// wait after each answer (which cost an epoll_ctl per request) and no coroutine or allocation per
// burst of requests.
//
// An idle connection is its descriptor and a small record here, with no session, buffer or parser:
// those are taken from a per-thread pool when bytes arrive and given back once the connection is
// quiet again. That is for memory: an idle connection must cost at most 1 KiB of the server's
// memory, as a proxy may hold thousands of them. Builds with one coroutine per connection for its
// whole life held 1.32 to 1.45 KiB per idle connection (frame, session and read buffer); parked
// between bursts as a socket with a pending wait, 0.53 KiB; as a record in this loop, 0.05 KiB,
// against nginx's 0.51 (bench/vs-nginx.sh measures both). Keeping a session per connection would
// be simpler and would break that goal.
class ConnectionLoop {
 public:
  // Makes the epoll set and the wake-up descriptor; throws std::system_error when it cannot.
  ConnectionLoop();
  // Closes every connection still open, without finishing a request in progress.
  ~ConnectionLoop();
  ConnectionLoop(const ConnectionLoop&) = delete;
  ConnectionLoop& operator=(const ConnectionLoop&) = delete;

  // Hands a connected socket over to this loop; from any thread.
  void adopt(int fd, std::shared_ptr<const RouteTable> routes);
  // Serves until stop(); on the worker thread.
  void run();
  // Makes run() return soon; from any thread.
  void stop();

  struct Connection;

 private:
  void take_adopted();
  void drive(Connection& c, std::uint32_t events);
  void finish(Connection& c, std::error_code failure);

  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::mutex adopted_mutex_;
  std::vector<std::pair<int, std::shared_ptr<const RouteTable>>> adopted_;
  std::vector<std::pair<int, std::shared_ptr<const RouteTable>>> taking_;  // worker thread only
  Connection* open_ = nullptr;  // every connection of this loop, for the close at the end
};

}  // namespace vorn::admin
