/*
 * Tests the desktop side of the application inside the test process: choosing files to open, log
 * records and rotation, file association, the icon and the crash report text. The file-based tests
 * build a fresh folder, call the function under test and read the resulting files back. The log
 * tests replace spdlog's default logger, which the whole process shares, so those that capture
 * output install a plain one before they end. The last test alters its standard descriptors and
 * therefore works in a forked child.
 */
#include "app/crash_report.h"
#include "app/file_association.h"
#include "app/pending_files.h"
#include "app/shell_log.h"

#include <gtest/gtest.h>

#include "support/test_files.h"
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace zentho::app;

namespace {

// Moves on by one character after a hit, so overlapping matches count: "aa" occurs twice in "aaa".
// An empty needle gives the length of hay plus one.
std::size_t count_of(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// The temporary stream closes at the end of the statement, so the file is complete on return. An
// existing file is replaced; the parent folder must exist.
void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Stops at end of file or at the first read error, so a damaged file yields just the text decoded
// before the damage.
std::string gunzip(const fs::path& p) {
  gzFile f = gzopen(p.c_str(), "rb");
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, n);
  gzclose(f);
  return out;
}

}  // namespace

TEST(OpenableFiles, KeepsExistingRecordFilesInArgumentOrder) {
  auto dir = zentho::testing::fresh_test_dir("zentho-shell", "openable");
  put(dir / "Game.XQF", "x");
  put(dir / "a.zt", "x");
  put(dir / "note.txt", "x");
  // std::filesystem takes a name that is a leading dot and nothing more as a stem without
  // extension, so this one is left out.
  put(dir / ".zt", "x");
  put(dir / "noext", "x");
  for (const char* name : {"game.pgn", "Game.CBR", "lib.ztl", "lib.cbl", "notes.doc"}) put(dir / name, "x");
  // A folder with a record extension is expected in the result too: existence and extension
  // decide, not the kind of entry.
  fs::create_directories(dir / "folder.dxq");
  fs::create_symlink(dir / "a.zt", dir / "link.bin");
  fs::create_symlink(dir / "note.txt", dir / "fake.zt");
  // The results are canonical paths, and the temporary folder may itself lie behind a link, so the
  // expected paths start from the resolved folder.
  fs::path real = fs::canonical(dir);

  const std::vector<std::string> args{
      "/usr/bin/zentho", "Game.XQF", (dir / "note.txt").string(), "missing.xqf", "a.zt", "./a.zt",
      ".zt",             "noext",    "folder.dxq",                "link.bin",    "fake.zt", "",
      "game.pgn",        "Game.CBR", "lib.ztl",                   "lib.cbl",     "notes.doc"};
  // Relative names resolve against dir, and duplicates stay: "a.zt", "./a.zt" and "link.bin" each
  // yield the same a.zt. "fake.zt" drops out because its target is note.txt, and "Game.XQF" shows
  // that the case of the extension does not matter.
  auto got = collect_openable_files(args, dir);
  // Links are followed before the extension is taken.
  std::vector<std::string> want{(real / "Game.XQF").string(), (real / "a.zt").string(), (real / "a.zt").string(),
                                (real / "folder.dxq").string(), (real / "a.zt").string(),
                                (real / "game.pgn").string(), (real / "Game.CBR").string(),
                                (real / "lib.ztl").string(), (real / "lib.cbl").string()};
  EXPECT_EQ(got, want);
}

// Saved pages and texts are taken only when they hold a DhtmlXQ record.
TEST(OpenableFiles, PagesAndTextsHoldingADhtmlxqRecord) {
  auto dir = zentho::testing::fresh_test_dir("zentho-shell", "openable-pages");
  const std::string record = "[DhtmlXQ][DhtmlXQ_movelist]7747[/DhtmlXQ_movelist][/DhtmlXQ]";
  put(dir / "page.HTML", "<html><body><div>" + record + "</div></body></html>");
  put(dir / "post.htm", "<p>" + record + "</p>");
  put(dir / "copied.txt", "见下：\n" + record + "\n");
  put(dir / "plain.html", "<html><body>no game</body></html>");
  put(dir / "note.txt", "x");
  fs::path real = fs::canonical(dir);
  // The first element is a file here and is kept, so the function does not skip a program name by
  // position; in the test above that entry falls out because it is no openable file.
  auto got = collect_openable_files({"page.HTML", "post.htm", "copied.txt", "plain.html", "note.txt"}, dir);
  EXPECT_EQ(got, (std::vector<std::string>{(real / "page.HTML").string(), (real / "post.htm").string(),
                                           (real / "copied.txt").string()}));
}

TEST(OpenableFiles, PendingFilesAreHandedOutOnce) {
  PendingFiles pending;
  pending.files = {"/a/b.zt", "/a/b.zt"};
  // The first call empties the list and keeps duplicates; the second returns an empty array, not
  // null.
  EXPECT_EQ(get_pending_files(pending), nlohmann::json::parse(R"(["/a/b.zt","/a/b.zt"])"));
  EXPECT_EQ(get_pending_files(pending), nlohmann::json::array());
}

TEST(Log, RecordFormat) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 4;
  tm.tm_mday = 1;
  tm.tm_hour = 7;
  tm.tm_min = 5;
  tm.tm_sec = 9;
  // Lets mktime work out whether daylight saving applies. A fixed value could move the hour away
  // from 07.
  tm.tm_isdst = -1;
  // mktime reads the fields as local time and the record prints local time, so the test holds in
  // any time zone. The extra 640 ms must not show up, nor round the second up to 10.
  auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(640);
  EXPECT_EQ(format_log_record(LogLevel::Error, t, "src/app/program/app_setup.cpp", 874, "坏了"),
            "[ERROR]07:05:09 app_setup.cpp 874:坏了\n");
  // A backslash separates folders as well, even on a platform whose own separator is the slash.
  EXPECT_EQ(format_log_record(LogLevel::Warn, t, "C:\\x\\y.rs", 3, "w"), "[WARN]07:05:09 y.rs 3:w\n");
  EXPECT_EQ(format_log_record(LogLevel::Info, t, "z.cpp", 1, ""), "[INFO]07:05:09 z.cpp 1:\n");
}

TEST(Log, RecordsBeforeTheSetUpHaveTheRecordFormat) {
  testing::internal::CaptureStdout();
  configure_stdout_log();
  SPDLOG_WARN("早");
  SPDLOG_DEBUG("dropped");
  // Two lines up is the SPDLOG_WARN call. A line inserted between them breaks the expected number.
  const int line = __LINE__ - 2;
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(out.rfind("[WARN]", 0), 0u) << out;
  // Offset 14 skips "[WARN]" (6) and the clock "HH:MM:SS" (8), the part that changes from run to
  // run. The comparison runs to the end of the output, so it also proves that the debug record was
  // dropped.
  EXPECT_EQ(out.substr(14), " shell_test.cpp " + std::to_string(line) + ":早\n");
  // spdlog refuses a second registered logger of the same name, hence a prefix that differs from
  // the other test that does this.
  spdlog::set_default_logger(spdlog::stdout_logger_mt("early-" + std::to_string(::getpid())));
}

TEST(Log, RotatesIntoGzipBackupsAndKeepsTen) {
  auto dir = zentho::testing::fresh_test_dir("zentho-shell", "rotate");
  // Leaves 576 bytes below 1 MiB (1048576). The "small" record of some 40 bytes fits; one with 600
  // characters of text does not.
  std::string old(1048000, 'o');
  put(dir / "zentho.log", old);
  put(dir / "zentho_1.log", "left over");  // name taken: the rotation uses the next free one
  auto setup = configure_log(dir, {});
  ASSERT_EQ(setup.file, dir / "zentho.log");
  // configure_log also settles where crash reports go, below the same folder.
  EXPECT_EQ(panic_log_path(), dir / "resources" / "panic.log");
  SPDLOG_INFO("small");  // still fits
  EXPECT_FALSE(fs::exists(dir / "zentho_2.log.gz"));
  SPDLOG_INFO("{}", std::string(600, 'n'));  // would pass 1 MiB
  ASSERT_TRUE(fs::exists(dir / "zentho_2.log.gz"));
  // The uncompressed copy must be gone once the gzip file exists.
  EXPECT_FALSE(fs::exists(dir / "zentho_2.log"));
  std::string backup = gunzip(dir / "zentho_2.log.gz");
  EXPECT_EQ(backup.substr(0, old.size()), old);
  EXPECT_NE(backup.find(":small\n"), std::string::npos);  // "...shell_test.cpp <line>:small"
  std::string fresh = zentho::testing::read_file_bytes(dir / "zentho.log");
  EXPECT_EQ(fresh.rfind("[INFO]", 0), 0u);
  EXPECT_NE(fresh.find("shell_test.cpp "), std::string::npos);
  EXPECT_EQ(fresh.back(), '\n');
  // The record that caused the rotation goes to the new file, not to the backup, and is its single
  // line.
  EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\n'), 1);

  // With ten backups already, the oldest goes.
  auto d2 = zentho::testing::fresh_test_dir("zentho-shell", "backups");
  auto now = fs::file_time_type::clock::now();
  for (int i = 1; i <= 10; ++i) {
    put(d2 / ("zentho_" + std::to_string(i) + ".log.gz"), "x");
    // Number 1 is 99 hours old and number 10 is 90 hours old, so number 1 is the oldest by file
    // time.
    fs::last_write_time(d2 / ("zentho_" + std::to_string(i) + ".log.gz"), now - std::chrono::hours(100 - i));
  }
  put(d2 / "zentho.log", "current");
  // The limit of ten includes the backup being made: number 11 arrives, number 1 leaves, and ten
  // remain.
  ASSERT_TRUE(rotate_log_file(d2 / "zentho.log", 10).ok());
  int count = 0;
  for (auto& e : fs::directory_iterator(d2)) count += e.path().extension() == ".gz";
  EXPECT_EQ(count, 10);
  EXPECT_FALSE(fs::exists(d2 / "zentho_1.log.gz"));
  EXPECT_EQ(gunzip(d2 / "zentho_11.log.gz"), "current");
}

TEST(Log, UnwritableProgramFolderMovesTheLog) {
  auto dir = zentho::testing::fresh_test_dir("zentho-shell", "unwritable");
  // A plain file in the middle of the path stops folder creation even for root, whom permission
  // bits would not hold back.
  put(dir / "file", "x");
  fs::path blocked = dir / "file" / "prog";  // below a file: cannot be created
  testing::internal::CaptureStdout();
  // The second folder takes the log when the first cannot be used. The failure is reported twice,
  // in the returned error and as a record on standard output, while logging goes on in the
  // fallback file.
  auto setup = configure_log(blocked, dir / "state");
  SPDLOG_ERROR("after");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("日志初始化失败（程序目录不可写？）: "), std::string::npos) << out;
  EXPECT_FALSE(setup.error.empty());
  EXPECT_EQ(setup.file, dir / "state" / "zentho.log");
  EXPECT_NE(zentho::testing::read_file_bytes(dir / "state" / "zentho.log").find(":after\n"), std::string::npos);
  // The default logger still writes to this test's folder, so a plain one takes over for the tests
  // that follow.
  spdlog::set_default_logger(spdlog::stdout_logger_mt("plain-" + std::to_string(::getpid())));
}

TEST(FileAssociation, WritesOnceAndRewritesOnlyWhatDiffers) {
  auto dir = zentho::testing::fresh_test_dir("zentho-shell", "assoc");
  AssociationPaths paths{dir / "data", dir / "config"};
  fs::create_directories(paths.config_home);
  // Starts with entries of other programs and with .xqf already given away. The .xqf line must
  // change in place, the two missing types join the end of their section, and everything else
  // keeps its bytes and order.
  put(paths.config_home / "mimeapps.list",
      "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\napplication/x-xqf=other.desktop;\n"
      "text/html=firefox.desktop;\n");
  // The space forces quotes in the Exec line. Within them "$" needs a backslash, which the desktop
  // file's own string escaping doubles, so zen$tho is stored as zen\\$tho.
  const std::string exe = "/opt/Zentho 2/zen$tho";
  auto first = write_file_association(exe, paths, false);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_FALSE(first->was_in_place);
  // The four are the desktop entry, the MIME package, the icon and the defaults list, each looked
  // at below.
  EXPECT_EQ(first->written.size(), 4u);
  std::string desktop = zentho::testing::read_file_bytes(paths.data_home / "applications" / "zentho.desktop");
  EXPECT_NE(desktop.find("Exec=\"/opt/Zentho 2/zen\\\\$tho\" %f\n"), std::string::npos) << desktop;
  EXPECT_NE(desktop.find("Comment=棋谱文件\n"), std::string::npos);
  EXPECT_NE(desktop.find("MimeType=application/x-zentho-zt;application/x-xqf;application/x-dxq;\n"),
            std::string::npos);
  std::string mime = zentho::testing::read_file_bytes(paths.data_home / "mime" / "packages" / "zentho.xml");
  for (const char* g : {"*.zt", "*.xqf", "*.dxq"}) EXPECT_NE(mime.find(g), std::string::npos);
  // The program's icon, for the program and for its record files.
  EXPECT_NE(desktop.find("Icon=com.zentho.app\n"), std::string::npos);
  EXPECT_EQ(count_of(mime, "<icon name=\"com.zentho.app\"/>"), 3u);
  EXPECT_TRUE(fs::is_regular_file(paths.data_home / "icons" / "hicolor" / "32x32" / "apps" / "com.zentho.app.png"));
  EXPECT_EQ(zentho::testing::read_file_bytes(paths.config_home / "mimeapps.list"),
            "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n"
            "application/x-xqf=zentho.desktop;\ntext/html=firefox.desktop;\n"
            "application/x-zentho-zt=zentho.desktop;\napplication/x-dxq=zentho.desktop;\n");

  // With the same input each file already has the wanted content, so nothing is written again.
  auto again = write_file_association(exe, paths, false);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->was_in_place);
  EXPECT_TRUE(again->written.empty());

  // Another program took .xqf; then the program moved.
  std::string apps = zentho::testing::read_file_bytes(paths.config_home / "mimeapps.list");
  // 33 is the length of the entry including its semicolon. Another count would leave remains of
  // the old line or eat into the next one.
  apps.replace(apps.find("application/x-xqf=zentho.desktop;"), 33, "application/x-xqf=other.desktop;");
  put(paths.config_home / "mimeapps.list", apps);
  auto taken = write_file_association(exe, paths, false);
  ASSERT_TRUE(taken.ok());
  EXPECT_EQ(taken->written, std::vector<fs::path>{paths.config_home / "mimeapps.list"});
  // The program's path appears in the desktop entry alone, so a move rewrites that one file. The
  // call before it already put the defaults right.
  auto moved = write_file_association("/usr/local/bin/zentho", paths, true);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->written, std::vector<fs::path>{paths.data_home / "applications" / "zentho.desktop"});
}

TEST(FileAssociation, IconIsAPngOfThePixels) {
  std::vector<std::uint8_t> rgba(3 * 2 * 4);
  // The 24 values run from 0 to 161 without repeating, so a swapped channel, pixel or row shows up
  // in the comparison.
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 7);
  const std::string png = icon_png(rgba, 3, 2);
  ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // Reads a big-endian number, as PNG stores them. The cast to unsigned char keeps bytes from 0x80
  // up from being sign-extended into the higher bits.
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
    return v;
  };
  std::vector<std::string> types;
  std::string ihdr, idat;
  // Walks the chunks after the 8-byte signature. Each takes 12 bytes (length, type, checksum) plus
  // its data: IHDR with 13 data bytes starts at 8 and the next chunk at 33. The condition leaves
  // room for at least an empty chunk before the fields are read.
  for (std::size_t at = 8; at + 12 <= png.size();) {
    std::uint32_t len = u32(at);
    std::string type = png.substr(at + 4, 4), data = png.substr(at + 8, len);
    std::string body = type + data;
    // The checksum covers type and data but not the length field.
    EXPECT_EQ(u32(at + 8 + len), crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())) << type;
    types.push_back(type);
    if (type == "IHDR") ihdr = data;
    if (type == "IDAT") idat += data;
    at += 12 + len;
  }
  EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  // Width 3, height 2, 8 bits per channel, colour type 6 (RGBA), then zeros for compression,
  // filter and interlace. The explicit 13 is needed because the text contains zero bytes.
  EXPECT_EQ(ihdr, std::string("\0\0\0\x03\0\0\0\x02\x08\x06\0\0\0", 13));
  // A row is one filter byte and 3 pixels of 4 bytes, so two rows make 26 bytes.
  std::string rows(2 * (1 + 3 * 4), '\0');
  // Passed in as the room available and set by uncompress to the bytes produced, which is why it
  // is compared afterwards.
  uLongf n = rows.size();
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(rows.data()), &n, reinterpret_cast<const Bytef*>(idat.data()),
                       idat.size()),
            Z_OK);
  ASSERT_EQ(n, rows.size());
  std::string want;
  // Each row has filter type 0 and then its unchanged pixels. The zero is added as a char; as a
  // string literal "\0" it would add nothing.
  for (int y = 0; y < 2; ++y) want += '\0' + std::string(reinterpret_cast<const char*>(rgba.data()) + y * 12, 12);
  EXPECT_EQ(rows, want);
}

TEST(FileAssociation, UsersDefaultsFileIsNeverLost) {
  auto dir = zentho::testing::fresh_test_dir("zentho-shell", "assoc-defaults");
  const std::string exe = "/opt/zentho/zentho";
  const std::string ours = "application/x-zentho-zt=zentho.desktop;\napplication/x-xqf=zentho.desktop;\n"
                           "application/x-dxq=zentho.desktop;\n";
  // Cannot be read: left untouched, the other files still written, the error names the file.
  {
    AssociationPaths paths{dir / "a" / "data", dir / "a" / "config"};
    // A folder in the file's place makes reading fail for every user, root included.
    fs::create_directories(paths.config_home / "mimeapps.list");
    auto r = write_file_association(exe, paths, false);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("mimeapps.list"), std::string::npos) << r.error();
    EXPECT_TRUE(fs::is_directory(paths.config_home / "mimeapps.list"));
    // Failing on the defaults list must not stop the remaining files from being written.
    EXPECT_TRUE(fs::exists(paths.data_home / "applications" / "zentho.desktop"));
    EXPECT_TRUE(fs::exists(paths.data_home / "mime" / "packages" / "zentho.xml"));
  }
  {
    AssociationPaths paths{dir / "b" / "data", dir / "b" / "config"};
    fs::create_directories(paths.config_home);
    // A readable list of a little over 5 MiB must be refused, not cut short, so its size has to
    // stay the same.
    const std::string big = "[Default Applications]\n" + std::string(5u << 20, '#') + "\n";
    put(paths.config_home / "mimeapps.list", big);
    EXPECT_FALSE(write_file_association(exe, paths, false).ok());
    EXPECT_EQ(fs::file_size(paths.config_home / "mimeapps.list"), big.size());
  }
  // A linked defaults file stays a link; the file it points at gets the defaults, in the
  // last of two [Default Applications] sections.
  {
    AssociationPaths paths{dir / "c" / "data", dir / "c" / "config"};
    fs::create_directories(paths.config_home);
    fs::create_directories(dir / "c" / "dotfiles");
    put(dir / "c" / "dotfiles" / "mimeapps.list",
        "[Default Applications]\ntext/html=a.desktop;\n[Added Associations]\ntext/plain=b.desktop;\n"
        "[Default Applications]\nimage/png=c.desktop;\n");
    // A relative target counts from the folder that has the link, so this leads from config to the
    // dotfiles folder beside it.
    fs::create_symlink("../dotfiles/mimeapps.list", paths.config_home / "mimeapps.list");
    auto r = write_file_association(exe, paths, false);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(fs::is_symlink(paths.config_home / "mimeapps.list"));
    EXPECT_EQ(zentho::testing::read_file_bytes(dir / "c" / "dotfiles" / "mimeapps.list"),
              "[Default Applications]\ntext/html=a.desktop;\n[Added Associations]\ntext/plain=b.desktop;\n"
              "[Default Applications]\nimage/png=c.desktop;\n" + ours);
    // Reading through the link finds the entries in the last section, so a second run changes
    // nothing.
    EXPECT_TRUE(write_file_association(exe, paths, false)->was_in_place);
  }
}

// Fixes the text of a report without a backtrace and the values that switch one on. In the check
// with an empty message, offset 27 is the 26-character header line plus its line break.
TEST(CrashReport, ReportTextAndBacktraceSwitch) {
  EXPECT_EQ(build_panic_report("boom", "src/x.cpp:3:7", false),
            "===== PANIC OCCURRED =====\nMessage: boom\nLocation: src/x.cpp:3:7\nBacktrace:\n"
            "(set CRASH_BACKTRACE=1 to capture backtrace)\n");
  // An empty text is still the failure's text; only a failure without text has no message.
  EXPECT_EQ(build_panic_report("", "a.cpp:1:1", false).find("Message: \nLocation: a.cpp:1:1\n"), 27u);
  // The match is exact and case-sensitive: "FULL" and "true" leave the backtrace off, as does an
  // empty value.
  for (const char* off : {"0", "true", "FULL", ""}) {
    ::setenv("CRASH_BACKTRACE", off, 1);
    EXPECT_FALSE(backtrace_switch_on()) << off;
  }
  for (const char* on : {"1", "full"}) {
    ::setenv("CRASH_BACKTRACE", on, 1);
    EXPECT_TRUE(backtrace_switch_on()) << on;
    std::string r = build_panic_report("m", "l", true);
    EXPECT_EQ(r.find("(set CRASH_BACKTRACE"), std::string::npos);
    // Header, message, location and "Backtrace:" end four lines, so more than five line breaks
    // means at least two lines of captured frames.
    EXPECT_GT(std::count(r.begin(), r.end(), '\n'), 5);
  }
  ::unsetenv("CRASH_BACKTRACE");
}

// Uses a child because closing descriptors 1 and 2 in the test process would cut off the test
// output itself.
TEST(CrashReport, ClosedStandardDescriptorsAreFilled) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(1);
    ::close(2);
    guard_standard_descriptors();
    // open returns the lowest free number, so a result above 2 proves that 0, 1 and 2 are all
    // taken.
    int fd = ::open("/dev/null", O_RDONLY);
    ::_exit(fd > 2 && ::fcntl(1, F_GETFD) != -1 && ::fcntl(2, F_GETFD) != -1 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
