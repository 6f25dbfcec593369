#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "logger/entry.hpp"

namespace vornlib_core::logger {

// The most bytes the line of `entry` can take: every message byte may grow to "[BR]".
std::size_t line_bound(const LogEntry& entry);
// Writes the line of `entry` (format_line's bytes) at `out`, which has line_bound(entry) bytes of room; returns
// its end.
char* put_line(char* out, const LogEntry& entry, std::uint64_t now_secs);

// A formatted line that keeps its bytes inside itself up to kInlineBytes, and on the heap only beyond.
// It lives in the queue's slot: a short line then crosses from the producer's core to the writer's in the same
// few cache lines as the slot itself, instead of in a buffer of its own that the producer writes again a lap
// later. The heap buffer, once made, is kept for the next long line.
class LineBuffer {
 public:
  static constexpr std::size_t kInlineBytes = 184;

  LineBuffer() = default;
  LineBuffer(std::string_view text) { assign(text); }                          // NOLINT: a line is its text
  LineBuffer(const std::string& text) : LineBuffer(std::string_view(text)) {}  // NOLINT
  LineBuffer(LineBuffer&& other) noexcept { *this = std::move(other); }
  LineBuffer& operator=(LineBuffer&& other) noexcept {
    if (this != &other) {
      heap_ = std::move(other.heap_);
      heap_capacity_ = std::exchange(other.heap_capacity_, 0);
      size_ = std::exchange(other.size_, 0);
      on_heap_ = std::exchange(other.on_heap_, false);
      if (!on_heap_) std::memcpy(inline_, other.inline_, size_);
    }
    return *this;
  }

  // The line of `entry`, formatted in place when it fits.
  void format(const LogEntry& entry, std::uint64_t now_secs);
  void assign(std::string_view text) {
    char* out = room(text.size());
    std::memcpy(out, text.data(), text.size());
    size_ = static_cast<std::uint32_t>(text.size());
  }

  const char* data() const { return on_heap_ ? heap_.get() : inline_; }
  std::size_t size() const { return size_; }
  operator std::string_view() const { return {data(), size_}; }  // NOLINT
  // A spent line lets go of a heap buffer larger than `keep` bytes.
  void shed(std::size_t keep) {
    if (heap_capacity_ > keep) {
      heap_.reset();
      heap_capacity_ = 0;
      on_heap_ = false;
      size_ = 0;
    }
  }

 private:
  // Where `n` bytes go: in place when they fit, else the heap buffer, grown if needed.
  char* room(std::size_t n) {
    on_heap_ = n > kInlineBytes;
    if (!on_heap_) return inline_;
    if (heap_capacity_ < n) {
      heap_ = std::make_unique_for_overwrite<char[]>(n);
      heap_capacity_ = n;
    }
    return heap_.get();
  }

  // What the writer reads first lies first: the length, then the bytes.
  std::uint32_t size_ = 0;
  bool on_heap_ = false;
  char inline_[kInlineBytes];
  std::size_t heap_capacity_ = 0;
  std::unique_ptr<char[]> heap_;
};

}  // namespace vornlib_core::logger
