// The output of the floor tools: one figure a line, `name median run1
// run2 ...`, the times in seconds.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace floor_output {

inline double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

inline void Print(const std::string& name, const std::vector<double>& runs) {
  std::printf("%s %.6f", name.c_str(), Median(runs));
  for (double run : runs) std::printf(" %.6f", run);
  std::printf("\n");
}

}  // namespace floor_output
