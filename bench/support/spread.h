#pragma once
// Median, 99th percentile and mean of a benchmark's samples.
#include <algorithm>
#include <vector>

namespace lumivar::bench {

struct Spread {
  double p50 = 0, p99 = 0, mean = 0;
};

inline Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], sum / static_cast<double>(v.size())};
}

}  // namespace lumivar::bench
