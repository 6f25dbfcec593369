// What state a file's bytes are in the page cache, for bench/vs-nginx.sh: a server that sends a file
// with sendfile(2) takes and drops a reference on the folio of every page it sends, so how the pages
// are grouped into folios (one large one shared by every sender, or many small ones) moves its rate
// at several processors.
//
//   folio_sizes evict FILE...       write back and drop FILE's cached pages (its own pages only;
//                                   pages some process has mapped stay), then check none is left
//   folio_sizes load FILE...        read FILE whole, as a reader from disk does (the kernel's read-ahead
//                                   chooses the folios)
//   folio_sizes show FILE [NEEDLE]  the folio sizes over FILE's bytes, or over the first place in FILE
//                                   that holds NEEDLE's bytes (a file embedded in an executable), as
//                                   "folios=N kib=SIZExCOUNT,..."; needs root (/proc/kpageflags)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "folio_sizes: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

struct Mapped {
  int fd = -1;
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  explicit Mapped(const char* path) {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) die(path);
    struct stat st {};
    if (::fstat(fd, &st) != 0) die(path);
    size = static_cast<std::size_t>(st.st_size);
    if (size == 0) return;
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) die(path);
    data = static_cast<const unsigned char*>(p);
  }
  ~Mapped() {
    if (data) ::munmap(const_cast<unsigned char*>(data), size);
    ::close(fd);
  }
};

std::size_t resident_pages(const Mapped& m) {
  const long page = ::sysconf(_SC_PAGESIZE);
  std::vector<unsigned char> in((m.size + page - 1) / page);
  if (m.size && ::mincore(const_cast<unsigned char*>(m.data), m.size, in.data()) != 0) die("mincore");
  std::size_t n = 0;
  for (unsigned char c : in) n += c & 1;
  return n;
}

void evict(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) die(path);
  ::fdatasync(fd);  // dirty pages are not dropped
  if (int e = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); e != 0) {
    errno = e;
    die(path);
  }
  ::close(fd);
  Mapped m(path);
  if (std::size_t left = resident_pages(m)) std::fprintf(stderr, "folio_sizes: %s: %zu pages stay cached (mapped)\n", path, left);
}

void load(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) die(path);
  std::vector<char> buf(1 << 20);
  while (::read(fd, buf.data(), buf.size()) > 0) {
  }
  ::close(fd);
}

// kpageflags bits
constexpr std::uint64_t kCompoundHead = 1ull << 15, kCompoundTail = 1ull << 16;

void show(const char* path, const char* needle_path) {
  Mapped m(path);
  std::size_t from = 0, len = m.size;
  if (needle_path) {
    Mapped needle(needle_path);
    const void* at = needle.size ? ::memmem(m.data, m.size, needle.data, needle.size) : nullptr;
    if (!at) {
      std::printf("folios=0 kib=not-found\n");
      return;
    }
    from = static_cast<std::size_t>(static_cast<const unsigned char*>(at) - m.data);
    len = needle.size;
  }
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  int pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  int kflags = ::open("/proc/kpageflags", O_RDONLY | O_CLOEXEC);
  if (pagemap < 0 || kflags < 0) die("/proc/self/pagemap or /proc/kpageflags (root only)");
  volatile unsigned char sink = 0;
  std::vector<unsigned char> resident((m.size + page - 1) / page);
  if (m.size && ::mincore(const_cast<unsigned char*>(m.data), m.size, resident.data()) != 0) die("mincore");
  // The page's kpageflags, false when it is not cached. Reading a byte maps a cached page; one that
  // is not cached is left alone (a fault would read it in, in folios of the fault's choosing).
  auto flags_of = [&](std::size_t p, std::uint64_t& flags) {
    if (!(resident[p] & 1)) return false;
    sink = sink + m.data[p * page];
    std::uint64_t entry = 0;
    const auto vaddr = reinterpret_cast<std::uintptr_t>(m.data) + p * page;
    if (::pread(pagemap, &entry, 8, static_cast<off_t>(vaddr / page * 8)) != 8) die("pagemap");
    const std::uint64_t pfn = entry & ((1ull << 55) - 1);
    if (!(entry >> 63) || pfn == 0) return false;
    if (::pread(kflags, &flags, 8, static_cast<off_t>(pfn * 8)) != 8) die("kpageflags");
    return true;
  };
  const std::size_t pages = (m.size + page - 1) / page, last = (from + len - 1) / page;
  std::size_t first = from / page, missing = 0;
  std::uint64_t flags = 0;
  // whole folios: from the head of the one the range starts in to the end of the one it ends in
  while (first > 0 && flags_of(first, flags) && (flags & kCompoundTail)) --first;
  std::vector<std::size_t> folios;  // pages in each
  bool prev_cached = false;
  for (std::size_t p = first; p < pages; ++p) {
    const bool cached = flags_of(p, flags);
    if (!cached) {
      prev_cached = false;
      if (p > last) break;
      ++missing;
      continue;
    }
    if ((flags & kCompoundTail) && prev_cached && !folios.empty()) {
      ++folios.back();
    } else {
      if (p > last) break;
      folios.push_back(1);
    }
    prev_cached = true;
  }
  (void)sink;
  std::map<std::size_t, std::size_t> sizes;
  for (std::size_t f : folios) ++sizes[f];
  std::string out;
  for (auto& [n, count] : sizes) {
    if (!out.empty()) out += ',';
    out += std::to_string(n * page / 1024) + "x" + std::to_string(count);
  }
  std::printf("folios=%zu kib=%s%s\n", folios.size(), out.empty() ? "-" : out.c_str(),
              missing ? (" uncached_pages=" + std::to_string(missing)).c_str() : "");
  ::close(pagemap);
  ::close(kflags);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: folio_sizes evict|load FILE... | show FILE [NEEDLE]\n");
    return 2;
  }
  const std::string what = argv[1];
  if (what == "evict") {
    for (int i = 2; i < argc; ++i) evict(argv[i]);
  } else if (what == "load") {
    for (int i = 2; i < argc; ++i) load(argv[i]);
  } else if (what == "show") {
    show(argv[2], argc > 3 ? argv[3] : nullptr);
  } else {
    std::fprintf(stderr, "folio_sizes: unknown command %s\n", what.c_str());
    return 2;
  }
  return 0;
}
