/*
 * Checks how the comments at the top of a script become its manifest. The parser takes the source
 * and the script's id, reads `@key value` lines until the first code, fills in defaults for what
 * is missing and then checks the values. A script with several faults gets one error, so the
 * tables also fix which fault is reported first. The last tests cover the name taken from the id
 * and the splitting of the entry list.
 */
#include "scripts/script_header.h"

#include <gtest/gtest.h>

using namespace zentho::scripts;

namespace {

// `what` labels the row in a failure message.
struct Row {
  const char* what;
  std::string source;
  std::string error;  // empty: the parse succeeds
};

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

const char* kEntryText =
    "@entry 仅支持 board-context（棋盘右键）和 library-context（管理页选中后的右键），多个入口用英文逗号分隔";

}  // namespace

TEST(ScriptHeader, DefaultsWithoutHeader) {
  // The literal is split because "c" is a hex digit and would otherwise become part of the \xBF
  // escape. Code comes first, even after two byte-order marks, so the later @name is not read and
  // only the ".js" ending is cut from the id.
  auto m = parse_script_header("\xEF\xBB\xBF\xEF\xBB\xBF" "const x = 1;\n// @name late\n", "my.tool.js");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->name, "my.tool");
  EXPECT_EQ(m->version, "1.0.0");
  EXPECT_EQ(m->description, "");
  EXPECT_EQ(m->author, "");
  EXPECT_FALSE(m->min_version);
  EXPECT_FALSE(m->max_version);
  EXPECT_EQ(m->entries, (std::vector<std::string>{"board-context", "library-context"}));
  EXPECT_EQ(manifest_json(*m).dump(),
            R"({"name":"my.tool","version":"1.0.0","description":"","author":"","minVersion":null,)"
            R"("maxVersion":null,"entries":["board-context","library-context"]})");
}

TEST(ScriptHeader, ReadsDeclarationsOfBothCommentForms) {
  // Covers the layouts that must be accepted: line endings with and without CR, a blank line
  // between comments, leading stars and spaces, and a tab or the wide space U+3000 after the key.
  // The comment line without "@" is passed over, and `code();` ends the header.
  auto m = parse_script_header(
      "\xEF\xBB\xBF// @name  棋谱 导出 \r\n"
      "\r\n"
      "/**\r\n"
      " * @version 1.2.3-rc.1+b7\r\n"
      " *   @description\u3000多行\t说明 \r\n"
      " ** plain comment line\n"
      "   @author\tA. N. Other\n"
      " */\n"
      "/* @minVersion 1.0.0 */\n"
      "// @maxVersion 2.0.0\n"
      "//@entry  library-context , board-tools\n"
      "code();\n"
      "// @name ignored\n",
      "x.js");
  ASSERT_TRUE(m) << m.error();
  // Blanks around a value are removed, while the space inside it stays.
  EXPECT_EQ(m->name, "棋谱 导出");
  EXPECT_EQ(m->version, "1.2.3-rc.1+b7");
  EXPECT_EQ(m->description, "多行\t说明");
  EXPECT_EQ(m->author, "A. N. Other");
  EXPECT_EQ(m->min_version, "1.0.0");
  EXPECT_EQ(m->max_version, "2.0.0");
  // "board-tools" is stored as "board-context", and the entries keep the order in which they were
  // written.
  EXPECT_EQ(m->entries, (std::vector<std::string>{"library-context", "board-context"}));
}

TEST(ScriptHeader, BlockCommentClosingBeforeCodeEndsTheHeader) {
  auto m = parse_script_header("/* @name first */ run();\n// @author late\n", "a.js");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->name, "first");
  // The code after the closing mark ends the header on that same line, so the next comment is not
  // read.
  EXPECT_EQ(m->author, "");
  // A block comment left open keeps reading; a CR alone is no line break.
  m = parse_script_header("/*\n@name a\rb\n@author c", "a.js");
  ASSERT_TRUE(m) << m.error();
  // The CR stays inside the value because only LF splits lines. The CR before an LF in the earlier
  // test was dropped.
  EXPECT_EQ(m->name, "a\rb");
  EXPECT_EQ(m->author, "c");
}

TEST(ScriptHeader, ContextWords) {
  // @context takes one word instead of a list, and "any" stands for both entries.
  const std::vector<std::pair<std::string, std::vector<std::string>>> rows = {
      {"any", {"board-context", "library-context"}},
      {"board", {"board-context"}},
      {"selection", {"library-context"}},
  };
  for (const auto& [word, entries] : rows) {
    auto m = parse_script_header("// @context " + word + "\n", "a.js");
    ASSERT_TRUE(m) << word << ": " << m.error();
    EXPECT_EQ(m->entries, entries) << word;
  }
  auto m = parse_script_header("// @entry board-tools\n", "a.js");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->entries, std::vector<std::string>{"board-context"});
}

TEST(ScriptHeader, RefusalsGiveTheFirstProblem) {
  // Lengths count bytes: "象" takes three in UTF-8, so 43 of them make 129 and pass the limit of
  // 128, while 42 make 126. The version row has 6 + 123 = 129 bytes. Lengths are checked before
  // the version's form, so a long author hides a bad version. Entry pieces are judged from left to
  // right, so whichever of a duplicate or an unknown name comes first is reported. "board-tools"
  // counts as "board-context", which makes that pair a duplicate.
  const std::vector<Row> rows = {
      {"doc tag", "/**\n * Does it.\n * @param x the thing\n */", "不支持的脚本元信息：@param"},
      {"other case", "// @Name x", "不支持的脚本元信息：@Name"},
      {"empty key", "// @ name", "不支持的脚本元信息：@"},
      {"empty value", "// @author   ", "@author 不能为空或重复"},
      {"twice", "// @name a\n// @name b", "@name 不能为空或重复"},
      {"context twice", "// @context any\n// @context any", "@context 不能为空或重复"},
      {"unknown key before dup", "// @name a\n// @foo\n// @name a", "不支持的脚本元信息：@foo"},
      {"name 129 bytes", "// @name " + repeat("象", 43), "脚本名称 内容超过长度限制"},
      {"name 126 bytes", "// @name " + repeat("象", 42), ""},
      {"version too long", "// @version 1.0.0-" + repeat("a", 123), "脚本版本 内容超过长度限制"},
      {"description too long", "// @description " + repeat("x", 2049), "说明 内容超过长度限制"},
      {"description 2048", "// @description " + repeat("x", 2048), ""},
      {"author too long", "// @author " + repeat("x", 129), "作者 内容超过长度限制"},
      {"length before version", "// @version x\n// @author " + repeat("x", 129), "作者 内容超过长度限制"},
      {"context with entry", "// @context nonsense\n// @entry board-context",
       "请只使用 @entry 声明入口，不要同时填写 @context"},
      {"context upper case", "// @context Any", "@context 仅支持 any、board 或 selection"},
      {"trailing comma", "// @entry board-context,", kEntryText},
      {"double comma", "// @entry board-context,,library-context", kEntryText},
      {"unknown entry", "// @entry toolbar", kEntryText},
      {"old name twice", "// @entry board-tools, board-context", "@entry 中的入口不能重复"},
      {"unknown before duplicate", "// @entry board-context,board-context,x", "@entry 中的入口不能重复"},
      {"duplicate before unknown", "// @entry x,board-context,board-context", kEntryText},
      {"two-part version", "// @version 1.0", "@version 请使用完整版本号，如 1.0.0"},
      {"v version", "// @version v1.0.0", "@version 请使用完整版本号，如 1.0.0"},
      {"two-part bound", "// @minVersion 1.2", "适用版本请使用完整版本号，如 1.2.2"},
      {"bad max bound", "// @maxVersion v2.0.0", "适用版本请使用完整版本号，如 1.2.2"},
      {"inverted", "// @minVersion 2.0.0\n// @maxVersion 1.9.9", "最低适用版本不能高于最高适用版本"},
      {"equal bounds", "// @minVersion 1.0.0\n// @maxVersion 1.0.0", ""},
      {"pre-release below", "// @minVersion 1.0.0-rc.1\n// @maxVersion 1.0.0", ""},
      {"build inverted", "// @minVersion 1.0.0+2\n// @maxVersion 1.0.0+1", "最低适用版本不能高于最高适用版本"},
      {"build ordered", "// @minVersion 1.0.0+1\n// @maxVersion 1.0.0+2", ""},
  };
  // Equal bounds are allowed. Build metadata takes part in the comparison, so a minimum of 1.0.0+2
  // is above a maximum of 1.0.0+1.
  for (const auto& row : rows) {
    auto m = parse_script_header(row.source, "a.js");
    if (row.error.empty()) {
      EXPECT_TRUE(m) << row.what << ": " << m.error();
    } else {
      ASSERT_FALSE(m) << row.what;
      EXPECT_EQ(m.error(), row.error) << row.what;
    }
  }
}

TEST(ScriptHeader, DefaultNameFromTheId) {
  // Only blanks remain once ".js" is cut off, and U+3000 counts as a blank, so there is no usable
  // default name.
  auto blank = parse_script_header("", " \u3000.js");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "脚本名称不能为空");
  // The ending is removed in upper case too.
  auto kept = parse_script_header("", " padded .JS");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->name, " padded ");  // not trimmed
  // U+FFFD is what the folder scan puts in place of invalid bytes in a file name, so it has to be
  // accepted as a name.
  auto bad = parse_script_header("", "\xEF\xBF\xBD.js");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->name, "\xEF\xBF\xBD");
}

TEST(ScriptHeader, SplitEntryListKeepsEmptyPieces) {
  // The empty piece after the last comma is kept so that the parser can refuse a trailing comma;
  // dropping it here would hide the mistake.
  EXPECT_EQ(split_entry_list(" a ,\u3000b,"), (std::vector<std::string>{"a", "b", ""}));
  // Empty text gives one empty piece, not an empty list.
  EXPECT_EQ(split_entry_list(""), (std::vector<std::string>{""}));
}
