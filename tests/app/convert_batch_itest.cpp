// The file operations, conversion and properties commands through zentho-invoke --batch,
// with the record root in a temporary folder.
#include "support/run_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

using zentho::testing::run_process;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Batch {
  fs::path base, root;
  Batch() {
    std::random_device rd;
    base = fs::temp_directory_path() / ("zentho-convert-batch-" + std::to_string(rd()));
    root = base / "resources" / "棋谱";
    fs::create_directories(root);
    ::setenv("ZENTHO_RESOURCE_DIR", base.c_str(), 1);
  }
  ~Batch() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  std::vector<json> run(const std::vector<json>& calls) {
    std::string input;
    for (const auto& c : calls) input += c.dump() + "\n";
    auto r = run_process({ZENTHO_INVOKE, "--batch"}, input);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<json> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) out.push_back(json::parse(line));
    EXPECT_EQ(out.size(), calls.size()) << r.out;
    return out;
  }
};

json game(const std::string& title) {
  json g = json::array({title, json::array()});
  for (int i = 0; i < 19; ++i) g.push_back("");
  g.push_back(0);
  return g;
}

json call(const std::string& cmd, json args) { return {{"cmd", cmd}, {"args", std::move(args)}}; }

}  // namespace

TEST(ConvertBatch, SaveConvertPropertiesRenameDelete) {
  Batch b;
  fs::create_directories(b.base / "outside");
  std::ofstream(b.base / "outside" / "keep.xqf") << "x";
  const std::string a = (b.root / "a.xqf").string();
  auto out = b.run({
      call("save_file", {{"path", a}, {"info", game("甲")}}),
      call("transform", {{"files", {a}}, {"folders", json::array()}, {"targetType", "PGN"}}),
      call("get_properties", {{"path", (b.root / "a.pgn").string()}}),
      call("update_chess_properties", {{"path", (b.root / "a.pgn").string()}, {"info", game("乙")}}),
      call("deal_file", {{"model", "rename"}, {"path", a}, {"dealPaths", json::array()}, {"newName", "CON.xqf"}}),
      call("deal_file", {{"model", "del"}, {"path", (b.base / "outside" / "keep.xqf").string()},
                         {"dealPaths", json::array()}, {"newName", ""}}),
      call("deal_file", {{"model", "del"}, {"path", a}, {"dealPaths", json::array()}, {"newName", ""}}),
      call("transform", {{"files", json::array()}, {"folders", json::array()}, {"targetType", "cbl"}}),
  });
  ASSERT_EQ(out.size(), 8u);
  EXPECT_EQ(out[1], json({{"ok", nullptr}}));
  EXPECT_EQ(out[2]["ok"]["kind"], "file");
  EXPECT_EQ(out[2]["ok"]["chess"]["title"], "甲");
  EXPECT_EQ(out[3], json({{"ok", "乙"}}));
  EXPECT_EQ(out[4], json({{"error", "请输入有效的棋谱名称，不能含路径符号、保留名称或以点/空格结尾"}}));
  ASSERT_TRUE(out[5].contains("error"));
  EXPECT_NE(out[5]["error"].get<std::string>().find("只能操作棋谱目录内的文件"), std::string::npos);
  EXPECT_TRUE(fs::exists(b.base / "outside" / "keep.xqf"));
  EXPECT_EQ(out[6], json({{"ok", nullptr}}));
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(out[7], json({{"error", "不支持的转换目标格式；CBL 棋库只读，不能作为输出格式"}}));
}
