// An epoll client that holds many keep-alive connections to the daemon and drives requests on all of
// them from one thread; several of them run side by side for more load.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace vorn::test {

struct LoadCounters {
  std::atomic<std::uint64_t> answered{0};  // answers with the expected status and body
  std::atomic<std::uint64_t> failed{0};    // wrong answers, resets, early closes, stalls
  std::mutex mutex;
  std::string first_failure;  // guarded by mutex
  void fail(const std::string& why);
};

class LoadClient {
 public:
  // Connects n times (blocking connects, so a full backlog waits instead of failing).
  LoadClient(const std::filesystem::path& socket, std::size_t n);
  ~LoadClient();
  LoadClient(const LoadClient&) = delete;
  LoadClient& operator=(const LoadClient&) = delete;

  std::size_t connected() const { return conns_.size(); }
  const std::string& connect_error() const { return connect_error_; }

  // Sends `per_connection` copies of request on every connection, at most `depth` unanswered at a
  // time on each, and checks every answer against status and (when not empty) body. Returns when
  // all are answered, when stop is set, or when nothing arrives for stall_limit; answers land in c.
  void run(const std::string& request, int status, const std::string& body, std::uint64_t per_connection,
           unsigned depth, LoadCounters& c, const std::atomic<bool>* stop = nullptr,
           std::chrono::milliseconds stall_limit = std::chrono::seconds(20));

  // Fewest answers any connection got in the last run.
  std::uint64_t min_answered() const;

 private:
  struct Conn {
    int fd = -1;
    std::uint64_t sent = 0, answered = 0;
    std::string in;
    std::size_t in_at = 0;
    std::string out;
    std::size_t out_at = 0;
    bool want_write = false;
    bool dead = false;
  };
  std::vector<Conn> conns_;
  std::string connect_error_;
};

// Reads HTTP/1.1 answers framed by content-length from a byte stream (no HEAD answers).
class AnswerReader {
 public:
  struct Answer {
    int status;
    std::size_t body_at, body_len;  // into the buffer passed to next()
  };
  // Takes the next complete answer from buf starting at at; advances at past it. false when incomplete;
  // sets bad (and returns false) when the bytes are not an answer.
  static bool next(const std::string& buf, std::size_t& at, Answer& a, bool& bad);
};

}  // namespace vorn::test
