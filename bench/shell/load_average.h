#pragma once
// The machine's load averages (1, 5 and 15 minutes) as /proc/loadavg gives them, printed beside
// the figures of a window bench so that a loaded machine can be told from a slower program.
#include <fstream>
#include <string>

inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}
