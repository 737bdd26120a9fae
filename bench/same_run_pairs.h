// Same-run comparison of two measures: the first, then the second, round
// after round, so that both see the same machine load; ratios are taken per
// round.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <numeric>
#include <vector>

namespace larkspan::bench {

// Seconds one call of `fn` takes.
inline double seconds_of(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct SameRunPairs {
  std::vector<double> first, second;  // seconds, one per round

  static double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
  static double mean(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / v.size(); }
  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  // num[i] / den[i] for every round, smallest first.
  static std::vector<double> sorted_ratios(const std::vector<double>& num, const std::vector<double>& den) {
    std::vector<double> r;
    for (size_t i = 0; i < num.size(); ++i) r.push_back(num[i] / den[i]);
    std::sort(r.begin(), r.end());
    return r;
  }
};

// `rounds` rounds of first() then second(), each returning its seconds.
inline SameRunPairs time_pairs(int rounds, const std::function<double()>& first,
                               const std::function<double()>& second) {
  SameRunPairs p;
  for (int i = 0; i < rounds; ++i) {
    p.first.push_back(first());
    p.second.push_back(second());
  }
  return p;
}

}  // namespace larkspan::bench
