#pragma once
// Record commands through one `zentho-invoke --batch` process, with the resource folder (and
// its record root "棋谱") in a temporary folder. The test target defines ZENTHO_INVOKE.
#include "support/run_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace zentho::testing {

struct InvokeBatch {
  std::filesystem::path base;
  std::filesystem::path root;
  explicit InvokeBatch(const std::string& prefix) {
    std::random_device rd;
    base = std::filesystem::temp_directory_path() / (prefix + std::to_string(rd()));
    root = base / "resources" / "棋谱";
    std::filesystem::create_directories(root);
    ::setenv("ZENTHO_RESOURCE_DIR", base.c_str(), 1);
  }
  ~InvokeBatch() {
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
  }
  InvokeBatch(const InvokeBatch&) = delete;
  InvokeBatch& operator=(const InvokeBatch&) = delete;

  // Runs the calls and answers the reply lines (one per call).
  std::vector<nlohmann::json> run(const std::vector<nlohmann::json>& calls, std::string* err = nullptr) {
    std::string input;
    for (const auto& c : calls) input += c.dump() + "\n";
    auto r = run_process({ZENTHO_INVOKE, "--batch"}, input);
    EXPECT_EQ(r.status, 0) << r.err;
    if (err) *err = r.err;
    std::vector<nlohmann::json> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) out.push_back(nlohmann::json::parse(line));
    EXPECT_EQ(out.size(), calls.size()) << r.out;
    return out;
  }
};

// A game information array with the title and everything else empty.
inline nlohmann::json batch_game(const std::string& title) {
  nlohmann::json g = nlohmann::json::array({title, nlohmann::json::array()});
  for (int i = 0; i < 19; ++i) g.push_back("");
  g.push_back(0);
  return g;
}

inline nlohmann::json batch_call(const std::string& cmd, nlohmann::json args) {
  return {{"cmd", cmd}, {"args", std::move(args)}};
}

}  // namespace zentho::testing
