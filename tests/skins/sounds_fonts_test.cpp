/*
 * Exercises the sound folder listing, the data URLs built from its files, the font family list and
 * the locale lookup, using real files and a real fontconfig configuration. The sound and font
 * tests each build their own temporary tree, so no state passes between them on disk. Expectations
 * are exact: whole JSON texts, full error messages and precise name counts. The locale test edits
 * process-wide environment variables, so it must not overlap with code that reads them on another
 * thread.
 */
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "skins/sounds.h"
#include "skins/system_fonts.h"

namespace zentho::skins {
namespace {

// Owns one uniquely named directory for the length of a test. Keep a single object per directory,
// since its destructor deletes the whole tree.
class TempDir {
 public:
  TempDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string t = std::string(tmp ? tmp : "/tmp") + "/sounds-XXXXXX";
    // mkdtemp overwrites the six X characters in place, which is why it gets the string's writable
    // buffer and path is set only afterwards.
    if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
    path = t;
  }
  // remove_all deletes a symbolic link itself and not its target, so the system fonts linked in by
  // the font test survive.
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// Makes missing parent folders first, so a test can write into the sound folder before anything
// has created it. The stream is a temporary and closes at the end of its statement, so the bytes
// can be read by the next call.
void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(CustomSounds, ListingOfTheFolder) {
  TempDir t;
  fs::path folder = *sound_folder(t.path, {});
  EXPECT_EQ(folder, t.path / "resources" / "自定义音效");
  auto empty = get_custom_audio_files(folder);
  ASSERT_TRUE(empty) << empty.error();
  // A folder with nothing in it yet gives an empty array, not an error, and it exists on disk once
  // the listing has been asked for.
  EXPECT_EQ(empty->dump(), "[]");
  EXPECT_TRUE(fs::is_directory(folder));

  // Extensions match in any letter case. The last three names must be left out; ".mp3" counts as a
  // bare file name without an extension in std::filesystem.
  for (const char* n : {"MOVE.MP3", "Move.Flac", "吃子.wav", "a.ogg", "b.M4A", "c.aac", "move.txt", ".mp3", "noext"})
    write_file(folder / n, "x");
  // A directory is skipped even with an audio name, while a link to a regular file outside the
  // folder is still listed.
  fs::create_directories(folder / "move.mp3");
  write_file(t.path / "elsewhere.wav", "x");
  fs::create_symlink(t.path / "elsewhere.wav", folder / "linked.wav");
  auto r = get_custom_audio_files(folder);
  ASSERT_TRUE(r) << r.error();
  std::vector<std::string> names;
  for (const auto& e : *r) {
    names.push_back(e["name"]);
    EXPECT_EQ(e["path"], (folder / e["name"].get<std::string>()).string());
    EXPECT_EQ(e.begin().key(), "extension");
  }
  // Directory iteration has no fixed order, so the names are sorted first. Byte order puts
  // capitals before small letters and the UTF-8 Chinese name last.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"MOVE.MP3", "Move.Flac", "a.ogg", "b.M4A", "c.aac", "linked.wav", "吃子.wav"}));
  for (const auto& e : *r) {
    if (e["name"] == "Move.Flac") {
      // The extension is reported in lower case and without its dot, although the name keeps its
      // own spelling.
      EXPECT_EQ(e["extension"], "flac");
    }
  }

  write_file(t.path / "plain", "x");
  EXPECT_EQ(get_custom_audio_files(t.path / "plain").error(), "Audio path is not a directory");
  // With an empty first path the second one is the base, and no "resources" level is put in
  // between.
  EXPECT_EQ(sound_folder({}, t.path / "cfg").value(), t.path / "cfg" / "自定义音效");
}

TEST(CustomSounds, DataUrlsOnlyFromTheSoundFolder) {
  TempDir t;
  fs::path folder = t.path / "resources" / "自定义音效";
  write_file(folder / "pa.WAV", "abcd");
  write_file(folder / "sound.xyz", "ab");
  write_file(folder / "empty.mp3", "");
  // One byte over the limit of 100 that the calls below pass.
  write_file(folder / "big.ogg", std::string(101, 'x'));
  write_file(t.path / "secret.txt", "top secret");
  fs::create_symlink(t.path / "secret.txt", folder / "link.mp3");
  fs::create_directories(folder / "sub.mp3");

  auto ok = get_audio_base64(folder, (folder / "pa.WAV").string(), 100);
  ASSERT_TRUE(ok) << ok.error();
  // "abc" becomes YWJj and the left-over "d" becomes ZA==. The upper-case extension still selects
  // audio/wav.
  EXPECT_EQ(ok->dump(), R"({"dataUrl":"data:audio/wav;base64,YWJjZA==","fileName":"pa.WAV","mimeType":"audio/wav"})");
  // An unknown extension falls back to audio/mpeg, and an empty file gives a valid URL with no
  // payload.
  EXPECT_EQ((*get_audio_base64(folder, (folder / "sound.xyz").string(), 100))["dataUrl"], "data:audio/mpeg;base64,YWI=");
  EXPECT_EQ((*get_audio_base64(folder, (folder / "empty.mp3").string(), 100))["dataUrl"], "data:audio/mpeg;base64,");
  // The folder given through a path with ".." still counts as the folder.
  EXPECT_TRUE(get_audio_base64(folder, (folder / "sub.mp3" / ".." / "pa.WAV").string(), 100));

  std::string secret = (t.path / "secret.txt").string();
  // The texts also pin the order of the checks: /dev/zero lies outside the folder but is reported
  // as not a file, so the type is tested before the location. Paths are repeated as given, with
  // ".." unresolved.
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {(folder / "nothing.mp3").string(), "Audio file not found: " + (folder / "nothing.mp3").string()},
      {(folder / "sub.mp3").string(), "Path is not a file: " + (folder / "sub.mp3").string()},
      {secret, "Audio file is outside the sound folder: " + secret},
      {(folder / ".." / ".." / "secret.txt").string(),
       "Audio file is outside the sound folder: " + (folder / ".." / ".." / "secret.txt").string()},
      {(folder / "link.mp3").string(), "Audio file is outside the sound folder: " + (folder / "link.mp3").string()},
      {"/etc/passwd", "Audio file is outside the sound folder: /etc/passwd"},
      {"/dev/zero", "Path is not a file: /dev/zero"},
      {(folder / "big.ogg").string(),
       "Audio file too large: " + (folder / "big.ogg").string() + " (101 bytes, at most 100)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = get_audio_base64(folder, c.path, 100);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // Lengths of one, two and three bytes cover two, one and no padding characters.
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  // Bytes above 0x7F catch sign extension: ff fe fd splits into 63, 63, 59, 61, which is "//79".
  EXPECT_EQ(base64_encode("\xff\xfe\xfd\xfc"), "//79/A==");
}

// A fontconfig configuration of its own: two Arphic fonts with Chinese names, one of them
// twice, and the Noto CJK collections (English names only, regular and bold).
TEST(SystemFonts, LocalisedDeduplicatedAndSorted) {
  TempDir t;
  fs::path fonts = t.path / "fonts";
  fs::create_directories(fonts);
  const char* files[] = {"/usr/share/fonts/truetype/arphic-gkai00mp/gkai00mp.ttf",
                         "/usr/share/fonts/truetype/arphic-gbsn00lp/gbsn00lp.ttf",
                         "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
                         "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc"};
  for (const char* f : files) {
    ASSERT_TRUE(fs::exists(f)) << f << " (tools/apt-packages.txt installs it)";
    fs::create_symlink(f, fonts / fs::path(f).filename());
  }
  // The same family in a second file, under another file name, must not add a second entry.
  fs::copy_file(files[0], fonts / "copy-of-kai.ttf");
  // The cache directory is inside the temporary tree too, so the user's font cache stays
  // untouched.
  std::string xml = "<?xml version=\"1.0\"?><!DOCTYPE fontconfig SYSTEM \"fonts.dtd\"><fontconfig><dir>" +
                    fonts.string() + "</dir><cachedir>" + (t.path / "cache").string() + "</cachedir></fontconfig>";
  // Builds a new configuration for each locale and releases it before the result is read, so the
  // returned names must not point into it.
  auto names_for = [&](const char* locale) {
    FcConfig* config = FcConfigCreate();
    EXPECT_TRUE(FcConfigParseAndLoadFromMemory(config, reinterpret_cast<const FcChar8*>(xml.c_str()), FcTrue));
    EXPECT_TRUE(FcConfigBuildFonts(config));
    auto r = list_font_families(config, locale);
    FcConfigDestroy(config);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::vector<std::string>{};
  };
  auto zh = names_for("zh-CN");
  EXPECT_TRUE(std::is_sorted(zh.begin(), zh.end()));
  // Comparing neighbours finds every duplicate only because the list is sorted.
  EXPECT_EQ(std::adjacent_find(zh.begin(), zh.end()), zh.end());
  EXPECT_EQ(std::count(zh.begin(), zh.end(), "文鼎ＰＬ简中楷"), 1);
  EXPECT_EQ(std::count(zh.begin(), zh.end(), "文鼎ＰＬ简报宋"), 1);
  // A font with a Chinese name must not also appear under its English one.
  EXPECT_EQ(std::count(zh.begin(), zh.end(), "AR PL KaitiM GB"), 0);
  EXPECT_EQ(std::count(zh.begin(), zh.end(), "Noto Sans CJK SC"), 1);
  EXPECT_EQ(zh.back(), "文鼎ＰＬ简报宋");  // Chinese names after the Latin ones

  auto en = names_for("en-us");
  ASSERT_FALSE(en.empty());
  EXPECT_EQ(en.front(), "AR PL KaitiM GB");
  EXPECT_EQ(en[1], "AR PL SungtiL GB");
  EXPECT_EQ(std::count(en.begin(), en.end(), "文鼎ＰＬ简中楷"), 0);
  // The locale changes which name a family shows, not how many families there are.
  EXPECT_EQ(en.size(), zh.size());
}

TEST(SystemFonts, UserLocale) {
  // For example, "de_DE@euro" loses the part from "@", then becomes lower case with a hyphen:
  // "de-de". "C" and an empty value give "en-us".
  struct Case {
    const char* lang;
    const char* locale;
  } cases[] = {{"zh_CN.UTF-8", "zh-cn"}, {"C", "en-us"}, {"", "en-us"}, {"de_DE@euro", "de-de"}};
  const char* saved_all = std::getenv("LC_ALL");
  const char* saved_msg = std::getenv("LC_MESSAGES");
  // Copied before the variables are removed, because changing the environment may invalidate what
  // getenv returned. Both take precedence over LANG, so they have to be unset for the cases to
  // count.
  std::string all = saved_all ? saved_all : "", msg = saved_msg ? saved_msg : "";
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  for (const auto& c : cases) {
    ::setenv("LANG", c.lang, 1);
    EXPECT_EQ(user_font_locale(), c.locale) << c.lang;
  }
  // The old pointers serve only as a null test here: a variable that was unset before stays unset.
  if (saved_all) ::setenv("LC_ALL", all.c_str(), 1);
  if (saved_msg) ::setenv("LC_MESSAGES", msg.c_str(), 1);
}

}  // namespace
}  // namespace zentho::skins
