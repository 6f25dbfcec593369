/*
 * Serves the dashboard's static files from bytes linked into the program. A request name goes
 * through serve_embedded_file, which normalises slashes, finds the entry by binary search in a
 * name-sorted table, and builds a response that points at the embedded bytes, with a content type
 * derived from the extension. For senders that need a descriptor, asset_file_region maps such a
 * body back to an offset in the running executable or in an in-memory copy, set up once on first
 * use. Percent decoding and UTF-8 validation are independent helpers that keep no state.
 */
#include "assets.hpp"

#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

// Blobs placed in .rodata by the generated assembly (see admin/CMakeLists.txt), in table order.
extern "C" {
// Declared as arrays rather than pointers, so each symbol's own address is the blob's boundary.
#define VORN_ASSET(n) extern const char vorn_asset_##n##_begin[], vorn_asset_##n##_end[];
VORN_ASSET(0)
VORN_ASSET(1) VORN_ASSET(2) VORN_ASSET(3) VORN_ASSET(4) VORN_ASSET(5) VORN_ASSET(6) VORN_ASSET(7) VORN_ASSET(8)
#undef VORN_ASSET
}

namespace vorn::admin {

namespace {

// Must match the order of the build's blob list.
constexpr std::array<std::string_view, 9> kAssetNames = {
    "css/bootstrap-icons.min.css",
    "css/bootstrap.min.css",
    "css/dashboard.css",
    "favicon.svg",
    "fonts/bootstrap-icons.woff",
    "fonts/bootstrap-icons.woff2",
    "js/bootstrap.bundle.min.js",
    "js/connection-status.js",
    "js/dashboard.js",
};

// Compares bytes as unsigned, so 0xC3 sorts after 'z' whether or not plain char is signed. The
// compile-time order check and find_asset both use it; if they differed, the binary search could
// miss names that are present.
constexpr bool byte_less(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

constexpr bool names_strictly_sorted() {
  for (std::size_t i = 1; i < kAssetNames.size(); ++i)
    if (!byte_less(kAssetNames[i - 1], kAssetNames[i])) return false;
  return true;
}
static_assert(names_strictly_sorted(), "the asset table must be sorted by name, names unique");

// The length comes from the two symbols, so a blob needs no terminator and may contain zero bytes.
std::string_view blob(const char* b, const char* e) { return {b, static_cast<std::size_t>(e - b)}; }

#define VORN_BLOB(n) blob(vorn_asset_##n##_begin, vorn_asset_##n##_end)
// Entry n pairs name n with blob n. AssetFile::offsets uses the same index, so the order must
// agree in all three.
const std::array<Asset, 9> kAssets = {{
    {kAssetNames[0], VORN_BLOB(0)},
    {kAssetNames[1], VORN_BLOB(1)},
    {kAssetNames[2], VORN_BLOB(2)},
    {kAssetNames[3], VORN_BLOB(3)},
    {kAssetNames[4], VORN_BLOB(4)},
    {kAssetNames[5], VORN_BLOB(5)},
    {kAssetNames[6], VORN_BLOB(6)},
    {kAssetNames[7], VORN_BLOB(7)},
    {kAssetNames[8], VORN_BLOB(8)},
}};
#undef VORN_BLOB

struct MimeEntry {
  std::string_view ext;
  std::string_view type;
};
// Scanned linearly, so the order is free; extensions are written without the dot.
constexpr MimeEntry kMime[] = {
    {"css", "text/css"},
    {"gif", "image/gif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"mjs", "text/javascript"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"webp", "image/webp"},
    {"woff", "application/font-woff"},
    {"woff2", "font/woff2"},
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::span<const Asset> static_assets() { return kAssets; }

namespace {
// Where an address of the running program lies in its executable file, or -1.
long file_offset_of(const void* addr) {
  struct Query {
    std::uintptr_t addr;
    long offset = -1;
  } q{reinterpret_cast<std::uintptr_t>(addr)};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        auto* q = static_cast<Query*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD) continue;
          std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
          // Bounded by p_filesz, not the size in memory: the zero-filled tail of a segment has no
          // bytes in the file.
          if (q->addr >= start && q->addr < start + ph.p_filesz) {
            // With a segment loaded at 0x1000 from file offset 0x400, address 0x1234 gives 0x634.
            q->offset = static_cast<long>(ph.p_offset + (q->addr - start));
            // A non-zero result stops the iteration at the first match.
            return 1;
          }
        }
        return 0;
      },
      &q);
  return q.offset;
}

bool file_holds(int fd, long offset, std::string_view expected) {
  std::string got(expected.size(), '\0');
  std::size_t done = 0;
  while (done < got.size()) {
    // pread may return fewer bytes than asked, so the loop continues from what has arrived; end of
    // file or an error counts as a mismatch.
    ssize_t n = ::pread(fd, got.data() + done, got.size() - done, offset + static_cast<long>(done));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return got == expected;
}

// The embedded files as regions of a file, for sendfile(2). Preferably the executable itself: a
// running program cannot be opened for writing (ETXTBSY), its bytes are checked once here, and
// its page cache holds large folios. Otherwise a sealed memfd with copies.
struct AssetFile {
  int fd = -1;
  std::array<long, 9> offsets{};

  AssetFile() {
    if (!from_executable()) from_memfd();
  }

  // All or nothing: one asset that cannot be located or differs rejects the executable. Offsets
  // already stored do no harm, as from_memfd writes them again from the first entry.
  bool from_executable() {
    int f = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (f < 0) return false;
    for (std::size_t i = 0; i < kAssets.size(); ++i) {
      offsets[i] = file_offset_of(kAssets[i].contents.data());
      if (offsets[i] < 0 || !file_holds(f, offsets[i], kAssets[i].contents)) {
        ::close(f);
        return false;
      }
    }
    // Set only after every asset has passed, so fd >= 0 implies that all offsets are usable.
    fd = f;
    return true;
  }

  // On failure fd stays -1, which asset_file_region reports as nullopt.
  void from_memfd() {
    int f = ::memfd_create("vorn-assets", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (f < 0) return;
    long at = 0;
    for (std::size_t i = 0; i < kAssets.size(); ++i) {
      offsets[i] = at;
      std::string_view c = kAssets[i].contents;
      while (!c.empty()) {
        ssize_t n = ::pwrite(f, c.data(), c.size(), at);
        if (n <= 0) {
          ::close(f);
          return;
        }
        // A short write advances the source and the file position together, and the loop writes
        // the rest.
        c.remove_prefix(static_cast<std::size_t>(n));
        at += n;
      }
      // Rounds up to the next multiple of 4096: 5000 becomes 8192, while 4096 stays as it is.
      at = (at + 4095) & ~4095L;  // whole pages per file
    }
    // Sealed: nothing in or out of the process can change what is served.
    ::fcntl(f, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    fd = f;
  }
};
}  // namespace

// Matches by address and size, not content, so only a view of a whole embedded blob is recognised;
// a copy or a substring gives nullopt.
std::optional<FileRegion> asset_file_region(std::string_view body) {
  // Initialised on the first call, once even with concurrent callers. The outcome is kept for the
  // life of the process, including a failure.
  static const AssetFile file;
  if (file.fd < 0) return std::nullopt;
  for (std::size_t i = 0; i < kAssets.size(); ++i)
    if (kAssets[i].contents.data() == body.data() && kAssets[i].contents.size() == body.size())
      return FileRegion{file.fd, file.offsets[i]};
  return std::nullopt;
}

const Asset* find_asset(std::string_view name) {
  auto it = std::lower_bound(kAssets.begin(), kAssets.end(), name,
                             [](const Asset& a, std::string_view n) { return byte_less(a.name, n); });
  // lower_bound yields the first name not less than the key, so equality still has to be tested.
  if (it != kAssets.end() && it->name == name) return &*it;
  return nullptr;
}

std::string_view mime_type_for(std::string_view name) {
  constexpr std::string_view kDefault = "application/octet-stream";
  auto slash = name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (last == "..") return kDefault;
  auto dot = last.rfind('.');
  // A leading dot marks a hidden name, not an extension: ".css" gets the default, "a.css" gets
  // text/css.
  if (dot == std::string_view::npos || dot == 0) return kDefault;
  std::string_view ext = last.substr(dot + 1);
  if (!valid_utf8(ext)) return kDefault;
  for (const auto& m : kMime)
    if (iequals_ascii(m.ext, ext)) return m.type;
  return kDefault;
}

Response serve_embedded_file(std::string_view name) {
  // The lookup key must own its bytes only when a backslash forces a rewrite.
  std::string normalised;
  std::string_view key = name;
  if (name.find('\\') != std::string_view::npos) {
    normalised.assign(name);
    std::replace(normalised.begin(), normalised.end(), '\\', '/');
    // key now views normalised, which therefore has to outlive the lookup.
    key = normalised;
  }
  const Asset* asset = find_asset(key);
  if (!asset) return text_response(404, "Not found");
  Response r(200);
  // Uses the table's name rather than the caller's, so the type does not depend on how the request
  // spelled its slashes.
  r.add_header("content-type", mime_type_for(asset->name));
  r.set_static_body(asset->contents);
  return r;
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". Malformed escapes are copied
// unchanged, '+' is left alone, and the result may hold any byte, including zero.
std::string percent_decode(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Both digits must lie inside the input; a trailing "%4" is kept literally.
    if (raw[i] == '%' && i + 2 < raw.size()) {
      int hi = hex_value(raw[i + 1]);
      int lo = hex_value(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(raw[i]);
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    // Starts at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Checked before the continuation bytes are read, so a truncated sequence fails without
    // reading past the end.
    if (static_cast<std::size_t>(end - p) < len) return false;
    for (std::size_t i = 1; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    p += len;
  }
  return true;
}

}  // namespace vorn::admin
