/*
 * Reads a process's state from /proc, counts events in tab-separated logs, and sets up temporary
 * directories, tmpfs mounts and full file systems. read_file() gives an empty string for a file it
 * cannot open, and its callers here decide what that means: cpu_ticks() throws, has_ended() says
 * true, rss_kib() says 0. What is set up on disk has a counterpart that removes it, either a
 * destructor or release_filler().
 */
#include "fault_support.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "daemon_harness.hpp"

namespace vorn::test {

namespace fs = std::filesystem;

double test_scale() {
  if (const char* s = std::getenv("VORN_TEST_SCALE")) {
    char* end = nullptr;
    double v = std::strtod(s, &end);
    // Text that is no number, zero or a negative value falls through to the built-in default.
    if (end != s && v > 0) return v;
  }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return 0.25;
#else
  return 1.0;
#endif
}

std::uint64_t scaled(std::uint64_t n) {
  auto v = static_cast<std::uint64_t>(static_cast<double>(n) * test_scale());
  // The product is cut to a whole number, so 3 at 0.25 gives 0; returning 1 keeps a scaled loop
  // from running no rounds.
  return v ? v : 1;
}

std::uint64_t raise_nofile(std::uint64_t want) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur >= want) return lim.rlim_cur;
  // An unprivileged process may not go past its hard limit, so the request is capped there; the
  // limit is then read back, which reports the real value even if setting it failed.
  lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? want : std::min<rlim_t>(want, lim.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &lim);
  ::getrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_cur;
}

std::uint64_t cpu_ticks(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name may hold spaces and parentheses: fields are counted from the last ')'.
  auto close = stat.rfind(')');
  if (close == std::string::npos) throw std::runtime_error("unreadable /proc stat of " + std::to_string(pid));
  // Skipping ") " makes fields[0] the state, the third field of the line, so utime (14th) is
  // fields[11] and stime (15th) fields[12].
  std::istringstream in(stat.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  if (fields.size() < 13) throw std::runtime_error("short /proc stat of " + std::to_string(pid));
  return std::stoull(fields[11]) + std::stoull(fields[12]);  // utime, stime
}

bool has_ended(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  // A process already reaped has no stat to read and counts as ended too.
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

long ticks_per_second() { return ::sysconf(_SC_CLK_TCK); }

std::size_t open_fds(pid_t pid) {
  std::error_code ec;
  std::size_t n = 0;
  // The error_code overloads keep a process that exits meanwhile from throwing; the count reached
  // so far is returned.
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
    ++n;
  return n;
}

std::uint64_t rss_kib(pid_t pid) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6));
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    // One last look at the deadline, so cond must bear being called again straight after a false.
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  // Copied until end of stream rather than by file size, since /proc files report a size of 0.
  ss << in.rdbuf();
  return ss.str();
}

fs::path daemon_log_dir(const fs::path& home) { return home / "vorn/var/logs/vorn_browser_admin"; }

std::string read_daemon_log(const fs::path& home) { return read_day_logs(daemon_log_dir(home)); }

namespace {
// Visits the level and message of every line: "ts \t aux \t level \t tags \t message".
template <class F>
void each_event(const std::string& log, F&& f) {
  std::size_t at = 0;
  while (at < log.size()) {
    auto nl = log.find('\n', at);
    if (nl == std::string::npos) break;  // a line still being written
    std::string_view line(log.data() + at, nl - at);
    // Moved on before the line is examined, so that a skipped line cannot be visited again for
    // ever.
    at = nl + 1;
    std::size_t t1 = line.find('\t'), t2 = line.find('\t', t1 + 1), t3 = line.find('\t', t2 + 1),
                t4 = line.find('\t', t3 + 1);
    if (t4 == std::string_view::npos) continue;
    f(line.substr(t2 + 1, t3 - t2 - 1), line.substr(t4 + 1));
  }
}
}  // namespace

std::size_t count_events(const std::string& log, int level, const std::string& message) {
  std::size_t n = 0;
  const std::string code = std::to_string(level);
  each_event(log, [&](std::string_view lv, std::string_view msg) { n += lv == code && msg == message; });
  return n;
}

std::size_t count_events_prefixed(const std::string& log, int level, const std::string& prefix) {
  std::size_t n = 0;
  const std::string code = std::to_string(level);
  each_event(log, [&](std::string_view lv, std::string_view msg) { n += lv == code && msg.starts_with(prefix); });
  return n;
}

std::size_t count_occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // Matches do not overlap: "aa" occurs twice in "aaaa". needle must not be empty, or the search
  // would never advance.
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "vorn-fault-XXXXXX").string();
  // mkdtemp writes the final name over the X's in place, so path_ is taken from tmpl only
  // afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

ScratchMount::ScratchMount(const std::string& options) {
  if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
    mounted_ = true;
  } else {
    why_ = std::string("mount -t tmpfs -o ") + options + ": " + std::strerror(errno);
  }
}

ScratchMount::~ScratchMount() {
  // This runs before dir_ is destroyed, so the directory is no longer a mount point when TempDir
  // removes it. MNT_DETACH succeeds even while files there are open.
  if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

std::uint64_t fill_file_system(const fs::path& dir) {
  std::uint64_t bytes = 0;
  int fd = ::open((dir / "filler0").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  std::vector<char> chunk(4096, 'f');
  for (;;) {
    ssize_t n = ::write(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    // Only a refused write ends the loop, so dir belongs on a small file system of its own; a
    // short write is counted and writing goes on.
    if (n <= 0) break;
    bytes += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  // Inodes too: a directory or an empty file must not fit either.
  for (int i = 1; i < 100000; ++i) {
    int f = ::open((dir / ("filler" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (f < 0) break;
    ::close(f);
  }
  return bytes;
}

void release_filler(const fs::path& dir) {
  std::error_code ec;
  // Names are collected first, because deleting entries during the iteration could change what it
  // still visits.
  std::vector<fs::path> doomed;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("filler")) doomed.push_back(it->path());
  for (auto& p : doomed) fs::remove(p, ec);
}

}  // namespace vorn::test
