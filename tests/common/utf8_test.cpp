// UTF-8 validation: the whole-text check (which skips ASCII words and plain three-byte
// characters without decoding them) agrees with reading the text sequence by sequence.
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace zentho {
namespace {

// The text read one sequence at a time, as the checks were written first.
bool valid_by_sequences(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = valid_utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

TEST(Utf8Test, EdgeSequencesAtEveryOffsetOfAnAsciiWord) {
  struct Case {
    const char* bytes;
    bool valid;
  };
  const Case cases[] = {
      {"\xE4\xB8\xAD", true},        {"\xE1\x80\x80", true},        {"\xEC\xBF\xBF", true},
      {"\xEE\x80\x80", true},        {"\xEF\xBF\xBF", true},        {"\xED\x9F\xBF", true},
      {"\xED\xA0\x80", false},       {"\xE0\x80\x80", false},       {"\xE0\xA0\x80", true},
      {"\xE4\xB8", false},           {"\xE4\x41\xAD", false},       {"\xE4\xB8\x41", false},
      {"\xF0\x9F\x98\x80", true},    {"\xF4\x90\x80\x80", false},   {"\xF0\x80\x80\x80", false},
      {"\xC2\xA9", true},            {"\xC1\xBF", false},           {"\x80", false},
      {"\xFF", false},               {"\xEF\xBC\x91", true},
  };
  for (const Case& c : cases) {
    for (std::size_t before = 0; before <= 9; ++before) {
      for (std::size_t after : {0, 1, 8}) {
        std::string text = std::string(before, 'a') + c.bytes + std::string(after, 'b');
        EXPECT_EQ(is_valid_utf8(text), c.valid) << "case " << &c - cases << " at " << before << " + " << after;
      }
    }
  }
}

TEST(Utf8Test, RandomTextsAgreeWithTheSequenceReading) {
  std::mt19937 rng(11);
  // Bytes drawn mostly from ASCII, lead bytes and continuation bytes, so that near-valid text
  // with every kind of fault is common.
  const std::string pool = std::string("abc \n") + "\xE4\xB8\xAD\xE0\xED\xEF\xF0\xF4\xC2\x80\xBF\xA0\x9F\xFF";
  std::size_t invalid = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int len = static_cast<int>(rng() % 24);
    for (int k = 0; k < len; ++k) text.push_back(pool[rng() % pool.size()]);
    const bool expected = valid_by_sequences(text);
    invalid += expected ? 0 : 1;
    ASSERT_EQ(is_valid_utf8(text), expected) << testing::PrintToString(text);
  }
  EXPECT_GT(invalid, 1000u);
  EXPECT_LT(invalid, 19000u);
}

// The sequences the sixteen-byte blocks leave to the sequence reading, and faults a block must
// see, at every offset across the first blocks of a text of three-byte characters, with more
// of them after (so the sequence falls inside a block, across its edge, or ends the text).
TEST(Utf8Test, EdgeSequencesAcrossBlockEdges) {
  struct Case {
    const char* bytes;
    bool valid;
  };
  const Case cases[] = {
      {"\xE0\xA0\x80", true},  {"\xE0\x9F\xBF", false}, {"\xED\x9F\xBF", true},  {"\xED\xA0\x80", false},
      {"\xF0\x9F\x98\x80", true}, {"\xF4\x90\x80\x80", false}, {"\xC2\xA9", true},  {"\xC1\xBF", false},
      {"\x80", false},          {"\xE4\xB8", false},        {"\xE4\xB8\xAD\xAD", false}, {"\xC2", false},
  };
  for (const Case& c : cases) {
    for (std::size_t before = 0; before <= 40; ++before) {
      // `before` bytes: ASCII to fill the odd ones, then three-byte characters.
      std::string head(before % 3, 'a');
      for (std::size_t k = 0; k < before / 3; ++k) head += "\xE4\xB8\xAD";
      for (std::size_t after : {0, 1, 20}) {
        std::string tail;
        for (std::size_t k = 0; k < after; ++k) tail += k % 2 ? "\xE9\xBE\x99" : "b";
        const std::string text = head + c.bytes + tail;
        EXPECT_EQ(is_valid_utf8(text), c.valid) << "case " << &c - cases << " at " << before << " + " << after;
      }
    }
  }
}

// Long texts, so that runs of sixteen-byte blocks, characters across a block's edge and a
// fault just inside or after a block all come up: mostly valid characters, now and then one
// fault.
TEST(Utf8Test, LongTextsAgreeWithTheSequenceReadingAcrossBlocks) {
  std::mt19937 rng(29);
  const char* const valid[] = {"a", "7", " ", "\n", "\xE4\xB8\xAD", "\xE9\xBE\x99", "\xEF\xBC\x91",
                               "\xC2\xA9", "\xDF\xBF", "\xE0\xA0\x80", "\xED\x9F\xBF", "\xF0\x9F\x98\x80",
                               "\xF4\x8F\xBF\xBF", "\xE1\x80\x80"};
  const char* const faults[] = {"\xED\xA0\x80", "\xE0\x9F\xBF", "\xC1\xBF", "\xC0\x80", "\x80", "\xBF",
                                "\xE4\xB8", "\xC2", "\xF4\x90\x80\x80", "\xF0\x8F\xBF\xBF", "\xF5\x80\x80\x80",
                                "\xFF", "\xE4\xB8\xAD\xAD"};
  std::size_t invalid = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int pieces = static_cast<int>(rng() % 60);
    const bool plain = rng() % 2 == 0;  // only ASCII and the usual three-byte characters
    for (int k = 0; k < pieces; ++k) {
      if (rng() % 80 == 0)
        text += faults[rng() % std::size(faults)];
      else
        text += valid[plain ? rng() % 6 : rng() % std::size(valid)];
    }
    const bool expected = valid_by_sequences(text);
    invalid += expected ? 0 : 1;
    ASSERT_EQ(is_valid_utf8(text), expected) << testing::PrintToString(text);
    // The text's end cut at every byte: a sequence left unfinished by a block's run.
    if (round % 50 == 0)
      for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        const std::string_view part = std::string_view(text).substr(0, cut);
        ASSERT_EQ(is_valid_utf8(part), valid_by_sequences(part)) << testing::PrintToString(std::string(part));
      }
  }
  EXPECT_GT(invalid, 3000u);
  EXPECT_LT(invalid, 17000u);
}

}  // namespace
}  // namespace zentho
