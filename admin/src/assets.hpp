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

// The embedded files are also reachable as regions of a file (the executable itself, checked
// byte for byte, or else a sealed memfd), so that large bodies go to a socket with sendfile(2)
// and page references instead of a copy per response.
struct FileRegion {
  int fd;
  long offset;
};
// Where `body` (the contents of an embedded file) sits in that file; nullopt when it is not an
// embedded file or the file could not be made (the caller then writes from memory). The first
// thread to ask gets the shared file; every other thread gets a copy of its own (made on its first
// call, closed when the thread ends): use a region on the thread that asked for it only.
std::optional<FileRegion> asset_file_region(std::string_view body);

}  // namespace vorn::admin
