// The accepted connections of one worker thread, served as HTTP/1 until the peer leaves, an error
// occurs or the runtime shuts down.
#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "assets.hpp"
#include "routes.hpp"

struct epoll_event;

namespace vorn::admin {

class HttpSession;

// One worker's readiness loop. Every socket is registered once, edge-triggered, in the worker's own
// epoll set and stays there for its whole life: a request at pipelining depth 1 then costs one
// recv and one send, and a batch of ready connections one epoll_wait, with no re-arming of the
// wait after each answer (which cost an epoll_ctl per request) and no coroutine or allocation per
// burst of requests.
//
// An idle connection is its descriptor and a small record here, with no session, buffer or parser:
// those are taken from the loop's pool when bytes arrive and given back once the connection is
// quiet again. That is for memory: an idle connection must cost at most 1 KiB of the server's
// memory, as a proxy may hold thousands of them. Builds with one coroutine per connection for its
// whole life held 1.32 to 1.45 KiB per idle connection (frame, session and read buffer); parked
// between bursts as a socket with a pending wait, 0.53 KiB; as a record in this loop, 0.09 KiB,
// against nginx's 0.51 (bench/vs-nginx.sh measures both). Keeping a session per connection would
// be simpler and would break that goal.
class ConnectionLoop {
 public:
  // The calls a test replaces: a wait that fails, or a clock that moves without sleeping.
  struct System {
    int (*wait)(int epoll_fd, epoll_event* events, int max_events, int timeout_ms);
    std::chrono::steady_clock::time_point (*now)();
  };
  static System real_system();

  // A request that has not moved for this long gives back its session's spare buffer room (a
  // sender's next packet comes far sooner); its bytes and the connection stay.
  static constexpr std::chrono::milliseconds kPartialRequestGrace{100};

  // Once the sessions of this loop have given back this much, the allocator is asked to return its
  // free pages to the system, at most once per kTrimSpacing. Freed buffers lie between the live
  // ones of other connections and the pooled sessions, where free() alone never returns them: a
  // burst of 960 connections with 10,000 fields each left 141 MB of a 5 MB daemon held after every
  // connection had closed, and 21 MB once trimmed.
  static constexpr std::size_t kTrimAfter = 1024 * 1024;
  static constexpr std::chrono::milliseconds kTrimSpacing{1000};

  // After a failed set-up of the loop's file of embedded assets (descriptors exhausted at that
  // moment, say), the files go out from memory and the set-up is tried again on a later answer
  // that needs it, this long after the failure, doubling up to the maximum.
  static constexpr std::chrono::milliseconds kFileRetryFirst{250};
  static constexpr std::chrono::milliseconds kFileRetryMax{30000};

  // Makes the epoll set and the wake-up descriptor; throws std::system_error when it cannot.
  // `files` is where the loop's embedded files are sent from, made on the first answer that needs
  // them: the executable or a copy of the loop's own. One page-cache folio is shared by every
  // thread that sends it, and each answer takes and drops a reference on it per page, in the
  // sender's pipe and in the socket's buffers: when the executable's page cache holds all the
  // embedded files in one large folio, four workers sending the stylesheet from it moved that one
  // reference count between eight CPUs (theirs and their readers') about 230 times an answer, and
  // an answer cost them twice what it cost one worker. So one loop of a runtime sends from the
  // executable and each other from a sealed memfd copy, which costs the total size of the
  // embedded files per extra worker, in pages that are not mapped and so not in the RSS.
  explicit ConnectionLoop(System system = real_system(), AssetFile::Source files = AssetFile::Source::executable);
  // Closes every connection still open, without finishing a request in progress.
  ~ConnectionLoop();
  ConnectionLoop(const ConnectionLoop&) = delete;
  ConnectionLoop& operator=(const ConnectionLoop&) = delete;

  // Hands connected sockets over to this loop, waking it once for all of them; from any thread.
  // They are served with `routes`, the process's one route table: the loop keeps a reference of its
  // own, not one per socket (a count shared by every worker's connections would be a line bouncing
  // between processors), and every table it is handed stays alive until the loop ends. Each socket
  // must be non-blocking: the loop reads and writes until EAGAIN, and a blocking socket
  // would stall every connection of this worker. On true the loop owns the descriptors from here on
  // and closes them; on false the loop has ended (stopped, or its wait failed) and they are still
  // the caller's.
  [[nodiscard]] bool adopt(std::span<const int> fds, const std::shared_ptr<const RouteTable>& routes);
  [[nodiscard]] bool adopt(int fd, const std::shared_ptr<const RouteTable>& routes) { return adopt({&fd, 1}, routes); }
  // Serves until stop(); on the worker thread. When waiting fails, closes every connection, refuses
  // all later ones and returns the wait's error; after stop() the error is empty and the
  // connections stay open until the loop is destroyed.
  std::error_code run();
  // Makes run() return soon; from any thread.
  void stop();

  // A connection writes at most about this much per turn of the loop, then the others that are
  // ready get their turn before it goes on: 16 pipelined stylesheets are 3.7 MB, and written in one
  // go they held every other connection's answer back by their whole length.
  static constexpr std::size_t kTurnBytes = 256 * 1024;

  struct Connection;

 private:
  enum class Where : std::uint8_t { open, waiting, ready };
  std::list<Connection>& list(Where w);
  void move(Connection& c, Where to);

  // Sessions of connections that went quiet, kept for the next burst so that their buffers are
  // reused instead of allocated per request, all for one route table.
  class SessionPool {
   public:
    std::unique_ptr<HttpSession> take(const RouteTable& routes);
    // Returns the bytes the session gave back (all it held, when the pool is full).
    std::size_t give(std::unique_ptr<HttpSession> session);

   private:
    static constexpr std::size_t kMax = 64;
    const RouteTable* table_ = nullptr;  // the table of every session in free_
    std::vector<std::unique_ptr<HttpSession>> free_;
  };
  using Adopted = std::vector<int>;

  // The loop's file of embedded assets, made when first needed and retried with a back-off.
  class FileSource {
   public:
    explicit FileSource(AssetFile::Source preferred) : preferred_(preferred) {}
    // The file, or null while it cannot be made (the caller then writes from memory).
    const AssetFile* get(std::chrono::steady_clock::time_point (*now)());

   private:
    AssetFile::Source preferred_;
    std::optional<AssetFile> file_;
    std::chrono::steady_clock::time_point next_try_{};
    std::chrono::milliseconds backoff_ = kFileRetryFirst;
  };

  void take_adopted();
  void drive(Connection& c, std::uint32_t events);
  void settle(Connection& c);
  void finish(Connection& c, std::error_code failure);
  int shrink_waiting();
  int trim_released();
  void end(std::error_code failure);

  System system_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::mutex adopted_mutex_;
  Adopted adopted_;     // guarded by adopted_mutex_
  std::vector<std::shared_ptr<const RouteTable>> tables_;  // guarded by adopted_mutex_; the last is current
  bool ended_ = false;  // guarded by adopted_mutex_: adopt refuses from then on
  Adopted taking_;      // worker thread only, like everything below
  const RouteTable* routes_ = nullptr;  // what new sessions answer with: the last table handed over
  // Every connection of this loop is in one of the three lists below (its `in` says which); a node
  // moves between them with splice, so its address (the epoll registration's pointer) never changes.
  std::list<Connection> open_;
  // Connections whose partial request keeps a session, oldest first: the loop's one deadline is
  // the front's, so no connection needs a timer of its own.
  std::list<Connection> waiting_;
  // Connections that used up their turn's share with output left, in the order they did.
  std::list<Connection> ready_;
  SessionPool pool_;
  FileSource files_;
  std::size_t released_ = 0;  // bytes the sessions gave back since the last trim
  std::chrono::steady_clock::time_point last_trim_{};
};

}  // namespace vorn::admin
