#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace vorn_bench {

// Log-linear histogram of nanosecond values: exact below 128 ns, then 64 buckets per power of two, so a
// reported percentile is at most 1/64 (1.6 %) above the true value. Not thread-safe: one per thread, merged
// at the end.
class LatencyHistogram {
 public:
  void record(std::uint64_t ns) {
    ++counts_[index_of(ns)];
    ++count_;
    if (ns > max_) max_ = ns;
  }

  void merge(const LatencyHistogram& other) {
    for (std::size_t i = 0; i < counts_.size(); ++i) counts_[i] += other.counts_[i];
    count_ += other.count_;
    if (other.max_ > max_) max_ = other.max_;
  }

  std::uint64_t count() const { return count_; }
  std::uint64_t max() const { return max_; }

  // Highest value of the bucket that holds the q-th quantile (0 < q <= 1); 0 when empty.
  std::uint64_t percentile(double q) const {
    if (count_ == 0) return 0;
    auto rank = static_cast<std::uint64_t>(q * static_cast<double>(count_) + 0.999999);
    if (rank == 0) rank = 1;
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen >= rank) return upper_of(i) < max_ ? upper_of(i) : max_;
    }
    return max_;
  }

 private:
  static constexpr unsigned sub_bits = 6;
  static constexpr std::uint64_t linear_limit = std::uint64_t{1} << (sub_bits + 1);  // 128

  static std::size_t index_of(std::uint64_t v) {
    if (v < linear_limit) return static_cast<std::size_t>(v);
    const unsigned shift = static_cast<unsigned>(std::bit_width(v)) - 1 - sub_bits;
    return static_cast<std::size_t>(shift) * (std::size_t{1} << sub_bits) + static_cast<std::size_t>(v >> shift);
  }

  static std::uint64_t upper_of(std::size_t i) {
    if (i < linear_limit) return i;
    const std::size_t per = std::size_t{1} << sub_bits;
    const unsigned shift = static_cast<unsigned>(i / per - 1);
    const std::uint64_t mantissa = i % per + per;
    return ((mantissa + 1) << shift) - 1;
  }

  std::array<std::uint64_t, (64 - sub_bits) * (std::size_t{1} << sub_bits) + linear_limit> counts_{};
  std::uint64_t count_ = 0;
  std::uint64_t max_ = 0;
};

}  // namespace vorn_bench
