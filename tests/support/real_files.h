#pragma once
// The real record files written by other programs that some tests read. They are not part of
// the repository: the CMake cache variable ZENTHO_REAL_FIXTURES_DIR names their folder. A test
// that reads them starts with ZENTHO_NEED_REAL_FILES(); without the folder it is skipped with a
// text naming the variable, or fails when the build sets ZENTHO_REQUIRE_REAL_FIXTURES (CI).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace zentho::testing {

inline std::filesystem::path real_files_dir() { return ZENTHO_FIXTURES_DIR; }

inline bool real_files_present() {
  std::error_code ec;
  return std::filesystem::is_directory(real_files_dir(), ec);
}

// Copies real files (one file or a folder tree) to `to` as the test's own: the copies and their
// folders can be written whatever the modes of the originals (they may be read-only).
inline void copy_real_files(const std::filesystem::path& from, const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  auto copy_one = [](const fs::path& src, const fs::path& dst) {
    fs::copy_file(src, dst);
    fs::permissions(dst, fs::perms::owner_write, fs::perm_options::add);
  };
  if (!fs::is_directory(from)) return copy_one(from, to);
  fs::create_directories(to);
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    const fs::path target = to / fs::relative(e.path(), from);
    if (e.is_directory()) fs::create_directories(target);
    else copy_one(e.path(), target);
  }
}

// A real unscrambled XQF (version 10) whose second move goes nowhere (its target square is its
// own square): the file reads, its move tree does not.
inline void write_real_xqf_with_illegal_move(const std::filesystem::path& to) {
  std::ifstream in(real_files_dir() / "xqf" / "wk-test1.xqf", std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(b[2], 10);
  auto u32 = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::size_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::size_t>(static_cast<unsigned char>(b[at + 2])) << 16;
  };
  std::size_t first = 1024 + 8 + u32(1024 + 4);
  std::size_t second = first + 8 + u32(first + 4);
  ASSERT_LT(second + 1, b.size());
  b[second + 1] = static_cast<char>(b[second] + 8);
  std::ofstream(to, std::ios::binary) << b;
}

inline std::string real_files_missing_text() {
  return "the real record files are not at " + real_files_dir().string() +
         ": set the CMake cache variable ZENTHO_REAL_FIXTURES_DIR to their folder";
}

}  // namespace zentho::testing

#if ZENTHO_REQUIRE_REAL_FIXTURES
#define ZENTHO_NEED_REAL_FILES()                                                           \
  do {                                                                                     \
    if (!::zentho::testing::real_files_present())                                         \
      GTEST_FAIL() << ::zentho::testing::real_files_missing_text() << " (they are required)"; \
  } while (0)
#else
#define ZENTHO_NEED_REAL_FILES()                                                           \
  do {                                                                                     \
    if (!::zentho::testing::real_files_present())                                         \
      GTEST_SKIP() << ::zentho::testing::real_files_missing_text();                       \
  } while (0)
#endif
