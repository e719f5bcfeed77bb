#pragma once
// Order statistics of timing samples. Medians and percentiles, never means:
// on a shared machine a few samples are always disturbed, and they should
// not move the figure.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

namespace nimbrel::bench {

// The nearest-rank `p`-th percentile (0 < p <= 100). REQUIRES: !samples.empty().
inline double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) throw std::runtime_error("percentile of no samples");
  std::sort(samples.begin(), samples.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(samples.size())));
  return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

inline double median(const std::vector<double>& samples) { return percentile(samples, 50); }

inline double maximum(const std::vector<double>& samples) { return percentile(samples, 100); }

}  // namespace nimbrel::bench
