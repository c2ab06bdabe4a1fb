// The machine a benchmark's figures come from, for its first line.
#pragma once

#include <fstream>
#include <string>

namespace kylcu_bench {

inline std::string cpu_model() {
  std::ifstream f("/proc/cpuinfo");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("model name", 0) == 0 && line.find(':') != std::string::npos) return line.substr(line.find(':') + 2);
  return "unknown CPU";
}

}  // namespace kylcu_bench
