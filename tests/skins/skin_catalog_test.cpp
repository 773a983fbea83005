/*
 * Feeds manifest texts to parse_skin_manifest and checks both sides of the variant it returns: a
 * SkinManifest with its boards and pieces, or a ManifestError with a message and a position.
 * Failures then go through manifest_error_hint, which gets the same text again because its answer
 * quotes the line the error points at. The expected texts are compared exactly, so a change in the
 * wording, in the line counting or in the rule that picks a hint fails here.
 */
#include "skins/skin_catalog.h"

#include <gtest/gtest.h>

namespace zentho::skins {
namespace {

// The hints start with a line break because manifest_error_hint puts them straight after the
// message or the excerpt; the loop below builds its expected text the same way, without a
// separator.
const char* kPageHint = "\n提示：这个地址返回的是网页（下载页/分享页），不是清单文件本身 —— 请换用「直链 / raw / 永久链接」再试。";
const char* kCommaHint = "\n提示：JSON 不允许最后一项后面还有逗号 —— 把该行结尾多余的 “,” 删掉即可。";
const char* kQuoteHint = "\n提示：检查这一行是不是少了引号 / 冒号 / 逗号。";

TEST(SkinCatalog, ReadsBothFormsWithDefaults) {
  // The first board is an object with keys left out; the second is the positional form, six values
  // in the order name, author, url, cover, cover_local, installed. The unknown keys `extra` and
  // `other` must still be parsed to be skipped, so they carry an exponent, a null and a surrogate
  // pair.
  auto r = parse_skin_manifest(
      " {\"boards\": [{\"name\": \"木纹\", \"url\": \"http://x/m.png\", \"extra\": {\"a\": [1, -2.5e3, null, true]},"
      " \"installed\": true, \"cover_local\": null},\n"
      " [\"n2\", \"au\", \"u2\", \"c2\", \"/p\", false]],\r\n \"pieces\": [[\"p\", \"\", \"http://x/p.zip\"]],"
      " \"other\": \"\\u6728\\ud83d\\ude00\"}\t\n");
  // The right side of << runs on failure alone, so std::get<ManifestError> is not reached while
  // the variant holds a manifest, where it would throw.
  ASSERT_TRUE(std::holds_alternative<SkinManifest>(r)) << std::get<ManifestError>(r).text();
  const auto& m = std::get<SkinManifest>(r);
  ASSERT_EQ(m.boards.size(), 2u);
  EXPECT_EQ(m.boards[0].name, "木纹");
  EXPECT_EQ(m.boards[0].author, "");
  EXPECT_EQ(m.boards[0].cover, "");
  EXPECT_TRUE(m.boards[0].installed);
  EXPECT_FALSE(m.boards[0].cover_local);
  EXPECT_EQ(m.boards[1].cover, "c2");
  EXPECT_EQ(*m.boards[1].cover_local, "/p");
  ASSERT_EQ(m.pieces.size(), 1u);
  EXPECT_EQ(m.pieces[0].url, "http://x/p.zip");
  // An array at the top is the positional form of the manifest itself and may be empty; an empty
  // array in place of a board entry is refused in the table below.
  auto empty = parse_skin_manifest("[]");
  ASSERT_TRUE(std::holds_alternative<SkinManifest>(empty));
  EXPECT_TRUE(std::get<SkinManifest>(empty).boards.empty());
}

TEST(SkinCatalog, ErrorsWithLineExcerptAndHint) {
  // The object counts as a level: 127 levels in all are read, the 128th is refused.
  std::string deep = "{\"x\":" + std::string(126, '[') + std::string(126, ']') + "}";
  std::string deeper = "{\"x\":" + std::string(127, '[') + std::string(127, ']') + "}";
  struct Case {
    std::string text;
    std::string message;  // the reader's message, before " at line"
    std::size_t line;
    std::string excerpt;  // "" : none
    const char* hint;     // nullptr: none
  } cases[] = {
      {"", "EOF while parsing a value", 1, "", nullptr},
      {"\xef\xbb\xbf{\"boards\":[]}", "expected value", 1, "\xef\xbb\xbf{\"boards\":[]}", kQuoteHint},
      {"{\n  \"boards\": [\n    {\"name\": \"a\", \"url\": \"b\"},\n  ]\n}", "trailing comma", 4, "  ]", kCommaHint},
      {"{\"boards\": [], }", "trailing comma", 1, "{\"boards\": [], }", kCommaHint},
      {"{\n  boards: []\n}", "key must be a string", 2, "  boards: []", kQuoteHint},
      {"{\n  \"boards\" []\n}", "expected `:`", 2, "  \"boards\" []", nullptr},
      {"{\"boards\": [{\"name\": \"a\", \"url\": \"b\"}\n {\"name\": \"c\"}]}", "expected `,` or `]`", 2,
       " {\"name\": \"c\"}]}", nullptr},
      {"{\"boards\": [] \"pieces\": []}", "expected `,` or `}`", 1, "{\"boards\": [] \"pieces\": []}", nullptr},
      {"{\"boards\": [{\n\"name\": \"a\"\n}]}", "missing field `url`", 3, "}]}", nullptr},
      {"{\"pieces\": [{\"url\": \"a\"}]}", "missing field `name`", 1, "{\"pieces\": [{\"url\": \"a\"}]}", nullptr},
      {"  <!DOCTYPE html>\n<html><body>分享页</body></html>", "expected value", 1, "  <!DOCTYPE html>", kPageHint},
      {"{\"boards\": []}\n{}", "trailing characters", 2, "{}", nullptr},
      {"{\"boards\": [], \"boards\": []}", "duplicate field `boards`", 1, "{\"boards\": [], \"boards\": []}", nullptr},
      {"{\"boards\": [{\"name\": 5, \"url\": \"b\"}]}", "invalid type: integer `5`, expected a string", 1, "", nullptr},
      {"{\"boards\": {}}", "invalid type: map, expected a sequence", 1, "", nullptr},
      {"\"x\"", "invalid type: string \"x\", expected struct SkinManifest", 1, "\"x\"", nullptr},
      {"{\"boards\": [null]}", "invalid type: null, expected struct SkinEntry", 1, "", nullptr},
      {"{\"boards\": [{\"name\": \"a\", \"url\": \"b\", \"installed\": \"yes\"}]}",
       "invalid type: string \"yes\", expected a boolean", 1, "", nullptr},
      {"{\"boards\": [[]]}", "invalid length 0, expected struct SkinEntry with 6 elements", 1, "", nullptr},
      {"{\"boards\": [[\"a\", \"b\"]]}", "invalid length 2, expected struct SkinEntry with 6 elements", 1, "", nullptr},
      {"{\"boards\": [[\"a\", \"b\", \"c\", \"d\", null, true, 7]]}", "trailing characters", 1, "", nullptr},
      {"[[], [], []]", "trailing characters", 1, "[[], [], []]", nullptr},
      {"{\"boards\": [", "EOF while parsing a list", 1, "{\"boards\": [", nullptr},
      {"{\"boards\": []", "EOF while parsing an object", 1, "{\"boards\": []", nullptr},
      {"{\"boards", "EOF while parsing a string", 1, "{\"boards", nullptr},
      {"{\"a\": tru}", "expected ident", 1, "{\"a\": tru}", nullptr},
      {"{\"a\": \"\\x\"}", "invalid escape", 1, "", nullptr},
      {"{\"a\": 01}", "invalid number", 1, "", nullptr},
      {"{\"a\": 1e400}", "number out of range", 1, "", nullptr},
      {"{\"a\": \"\\udc00\"}", "lone leading surrogate in hex escape", 1, "", nullptr},
      {"{\"a\": \"\\ud800x\"}", "unexpected end of hex escape", 1, "", nullptr},
      {"{\"a\": \"\\ud800\\u0041\"}", "invalid unicode code point", 1, "", nullptr},
      {"{\"a\": \"\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string", 1, "", nullptr},
      {deeper, "recursion limit exceeded", 1, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_skin_manifest(c.text);
    ASSERT_TRUE(std::holds_alternative<ManifestError>(r));
    const auto& e = std::get<ManifestError>(r);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.line, c.line);
    // The column is not in the table. It is taken from the error, so this checks how text() joins
    // its parts, not the column's value.
    EXPECT_EQ(e.text(), c.message + " at line " + std::to_string(c.line) + " column " + std::to_string(e.column));
    std::string full = manifest_error_hint(c.text, e, "L");
    std::string expect = "皮肤清单格式不对（L）：" + e.text();
    std::string excerpt = c.excerpt;
    // For a one-line text the excerpt is the whole text, so such rows can leave the field empty.
    // The empty text stays without an excerpt line.
    if (excerpt.empty() && c.text.find('\n') == std::string::npos && !c.text.empty()) excerpt = c.text;
    if (!excerpt.empty()) expect += "\n第 " + std::to_string(c.line) + " 行：" + excerpt;
    if (c.hint) expect += c.hint;
    EXPECT_EQ(full, expect);
  }
  EXPECT_TRUE(std::holds_alternative<SkinManifest>(parse_skin_manifest(deep)));
}

TEST(SkinCatalog, ExcerptKeepsIndentationAndDropsTrailingSpace) {
  std::string text = "{\r\n\t\"x\": [1,]   \r\n}";
  auto e = std::get<ManifestError>(parse_skin_manifest(text));
  EXPECT_EQ(e.line, 2u);
  EXPECT_NE(manifest_error_hint(text, e, "x").find("\n第 2 行：\t\"x\": [1,]\n"), std::string::npos);
}

}  // namespace
}  // namespace zentho::skins
