#pragma once
// Runs a program (no shell) with standard input text, collecting its output, for tests.
#include <string>
#include <vector>

namespace zentho::testing {

struct ProcessResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Kills the program after timeout_s seconds.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input = "",
                          double timeout_s = 60);

}  // namespace zentho::testing
