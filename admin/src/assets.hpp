// The nine files of the dashboard, embedded into the binary at build time, and the responder
// that answers them. Nothing here touches the file system at run time.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http_types.hpp"

namespace vorn::admin {

struct Asset {
  std::string_view name;
  std::string_view contents;
};

// Sorted by name in unsigned byte order; immutable; safe to read from any thread.
std::span<const Asset> static_assets();

// Exact-name lookup by binary search; nullptr when absent.
const Asset* find_asset(std::string_view name);

// MIME type from the extension of the last path component, "application/octet-stream" when
// unknown or absent.
std::string_view mime_type_for(std::string_view name);

// Backslashes count as slashes; everything else must match exactly.
Response serve_embedded_file(std::string_view name);

// The embedded files as regions of one file, so that large bodies go to a socket with sendfile(2)
// and page references instead of a copy per response. Either the executable itself (a running
// program cannot be opened for writing, its bytes are checked once here, and its page cache holds
// large folios) or a sealed memfd with copies of the files.
class AssetFile {
 public:
  enum class Source { executable, copy };
  static constexpr std::size_t kMaxAssets = 16;
  // The executable when `preferred` says so and it holds the files, otherwise a copy; nullopt when
  // neither can be made (out of descriptors, say): the files then go out from memory.
  static std::optional<AssetFile> open(Source preferred);

  AssetFile(AssetFile&& other) noexcept;
  AssetFile& operator=(AssetFile&& other) noexcept;
  ~AssetFile();

  int fd() const { return fd_; }
  Source source() const { return source_; }
  // Where the embedded file static_assets()[index] starts.
  long offset(std::size_t index) const { return offsets_[index]; }

 private:
  AssetFile() = default;
  bool from_executable();
  bool from_memfd();

  int fd_ = -1;
  Source source_ = Source::copy;
  std::array<long, kMaxAssets> offsets_{};
};

}  // namespace vorn::admin
