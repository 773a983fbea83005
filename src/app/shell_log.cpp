/*
 * Sends the program's log records to standard output and to a size-limited file, and keeps the
 * path for the crash log. Set-up first installs a logger with standard output alone, then adds a
 * file sink in the program folder or, when that cannot be opened, in the fallback folder. Both
 * sinks build their lines with the same formatter and write them unbuffered. When the file would
 * grow past its limit, the sink renames and compresses it, deletes the oldest backups and starts a
 * new one.
 */
#include "app/shell_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

namespace zentho::app {

namespace fs = std::filesystem;

namespace {

std::mutex g_panic_mu;
// Set after g_panic_path is filled in and never cleared, so a reader that sees true can read the
// path without the mutex.
std::atomic<bool> g_panic_set{false};
fs::path g_panic_path;

std::string short_name(std::string_view file) {
  auto cut = file.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? file : file.substr(cut + 1));
}

// Critical counts as Error; trace and debug would map to Info, but the logger's level already
// drops them.
LogLevel level_of(spdlog::level::level_enum l) {
  if (l >= spdlog::level::err) return LogLevel::Error;
  if (l == spdlog::level::warn) return LogLevel::Warn;
  return LogLevel::Info;
}

std::string record_of(const spdlog::details::log_msg& msg) {
  // spdlog leaves the file name null when a record carries no source location.
  std::string file = msg.source.filename ? msg.source.filename : "";
  return format_log_record(level_of(msg.level), msg.time, file, msg.source.line,
                           std::string_view(msg.payload.data(), msg.payload.size()));
}

// Best effort: a closed or broken standard output never stops the program.
void write_best_effort(int fd, const std::string& s) {
  const char* p = s.data();
  std::size_t left = s.size();
  while (left > 0) {
    // write may accept only part of the record, so the loop goes on with the remainder; an
    // interrupted call is repeated, and any other error drops what is left.
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

class StdoutSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override { write_best_effort(1, record_of(msg)); }
  void flush_() override {}
};

// base_sink calls sink_it_ with its mutex held, so fd_ and size_ need no lock of their own. size_
// follows the file's length without asking the system for each record.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RotatingFileSink(fs::path file) : file_(std::move(file)) {}
  ~RotatingFileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }
  // Opens the file for appending; false with errno set on failure.
  bool open() {
    fd_ = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return false;
    struct stat st {};
    // Records of earlier runs count towards the limit, because the file is appended to.
    size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
    return true;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string rec = record_of(msg);
    // The test comes before the write, so a record is not split between two files. An empty file
    // is not rotated: a single record above the limit is written whole.
    if (fd_ >= 0 && size_ + rec.size() > kLogMaxBytes && size_ > 0) {
      ::close(fd_);
      fd_ = -1;
      (void)rotate_log_file(file_, kLogBackups);
      // After a successful rename this creates an empty file; if the rename failed, it reopens the
      // old one and appending continues.
      open();
    }
    if (fd_ < 0) return;
    write_best_effort(fd_, rec);
    size_ += rec.size();
  }
  void flush_() override {}

 private:
  fs::path file_;
  int fd_ = -1;
  std::uintmax_t size_ = 0;
};

Status gzip_file(const fs::path& from, const fs::path& to) {
  FILE* in = std::fopen(from.c_str(), "rb");
  if (!in) return Err{std::strerror(errno)};
  gzFile out = gzopen(to.c_str(), "wb");
  if (!out) {
    std::fclose(in);
    return Err{"gzopen failed"};
  }
  std::vector<char> buf(1 << 16);
  bool ok = true;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), in))
    if (gzwrite(out, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
  std::fclose(in);
  // gzclose writes out the data zlib still holds, so the archive is complete only if it succeeds
  // too.
  if (gzclose(out) != Z_OK) ok = false;
  if (!ok) return Err{"gzip failed"};
  return ok_status();
}

}  // namespace

std::string format_log_record(LogLevel level, std::chrono::system_clock::time_point time,
                              std::string_view source_file, int line, std::string_view message) {
  const char* tag = level == LogLevel::Error ? "[ERROR]" : level == LogLevel::Warn ? "[WARN]" : "[INFO]";
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm {};
  localtime_r(&t, &tm);
  char clock[16];
  std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = tag;
  out += clock;
  out += ' ';
  out += short_name(source_file);
  out += ' ';
  out += std::to_string(line);
  out += ':';
  out += message;
  out += '\n';
  return out;
}

Result<fs::path> program_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty() || !exe.has_parent_path()) return Err{"无法确定程序路径: " + ec.message()};
  return exe.parent_path();
}

fs::path log_fallback_dir() {
  // Only absolute paths are accepted; the empty path at the end means there is no fallback folder.
  if (const char* s = std::getenv("XDG_STATE_HOME"); s && *s == '/') return fs::path(s) / "zentho";
  if (const char* h = std::getenv("HOME"); h && *h == '/') return fs::path(h) / ".local" / "state" / "zentho";
  return {};
}

fs::path panic_log_path() {
  if (!g_panic_set.load(std::memory_order_acquire)) return {};
  return g_panic_path;
}

void set_panic_log_path(const fs::path& path) {
  std::lock_guard lock(g_panic_mu);
  // The first path set wins. Later calls change nothing, which is what lets panic_log_path read
  // without locking.
  if (g_panic_set.load()) return;
  g_panic_path = path;
  g_panic_set.store(true, std::memory_order_release);
}

Status rotate_log_file(const fs::path& file, int backups) {
  const std::string stem = file.stem().string(), ext = file.extension().string();
  const fs::path dir = file.parent_path();
  std::error_code ec;
  fs::path target;
  for (int n = 1; n < 100000; ++n) {
    fs::path c = dir / (stem + "_" + std::to_string(n) + ext);
    // A number is free only if neither its plain nor its compressed backup exists: with
    // zentho_1.log.gz present, zentho.log becomes zentho_2.log.
    if (!fs::exists(c, ec) && !fs::exists(fs::path(c.string() + ".gz"), ec)) {
      target = c;
      break;
    }
  }
  if (target.empty()) return Err{"no free backup name"};
  fs::rename(file, target, ec);
  if (ec) return Err{ec.message()};
  fs::path gz = target.string() + ".gz";
  // Just one of the pair is kept: the archive when compression worked, otherwise the plain backup,
  // with the partial archive removed. Either way the rotation goes on.
  if (auto st = gzip_file(target, gz); st) fs::remove(target, ec);
  else fs::remove(gz, ec);

  // Keep the newest `backups` backups.
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  const std::string prefix = stem + "_";
  for (auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    // The live file has no underscore after the stem, so it cannot be picked for deletion.
    if (name.rfind(prefix, 0) != 0) continue;
    std::string rest = name.substr(prefix.size());
    std::size_t digits = 0;
    while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
    if (digits == 0) continue;
    std::string tail = rest.substr(digits);
    // For zentho_12.log.gz the digits are "12" and the tail ".log.gz", which matches;
    // zentho_12.txt is left alone.
    if (tail != ext + ".gz" && tail != ext) continue;
    found.emplace_back(fs::last_write_time(e.path(), ec), e.path());
  }
  // Sorted by write time, oldest first, since numbers freed by deletion are reused and do not show
  // age. With 5 found and 3 to keep, indexes 0 and 1 are removed.
  std::sort(found.begin(), found.end());
  for (std::size_t i = 0; i + static_cast<std::size_t>(backups) < found.size(); ++i) fs::remove(found[i].second, ec);
  return ok_status();
}

namespace {

std::shared_ptr<spdlog::logger> make_stdout_logger() {
  std::vector<spdlog::sink_ptr> sinks{std::make_shared<StdoutSink>()};
  auto logger = std::make_shared<spdlog::logger>("zentho_lib", sinks.begin(), sinks.end());
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  // Each call replaces the default logger, so sinks added to the previous one do not carry over.
  spdlog::set_default_logger(logger);
  return logger;
}

}  // namespace

void configure_stdout_log() { make_stdout_logger(); }

LogSetup configure_log(const fs::path& dir, const fs::path& fallback_dir) {
  LogSetup setup;
  auto logger = make_stdout_logger();

  auto try_dir = [&](const fs::path& d, std::string* why) -> std::shared_ptr<RotatingFileSink> {
    std::error_code ec;
    fs::create_directories(d, ec);
    if (ec) {
      *why = ec.message();
      return nullptr;
    }
    auto sink = std::make_shared<RotatingFileSink>(d / "zentho.log");
    // Opening the file is the real test of write access: create_directories also succeeds for an
    // existing folder that is read-only.
    if (!sink->open()) {
      *why = std::strerror(errno);
      return nullptr;
    }
    return sink;
  };

  std::string why;
  auto sink = try_dir(dir, &why);
  if (sink) {
    // spdlog does not lock the sink list, so this has to happen before other threads log.
    logger->sinks().push_back(sink);
    setup.file = dir / "zentho.log";
    set_panic_log_path(dir / "resources" / "panic.log");
    return setup;
  }
  setup.error = why;
  // No file sink is attached yet, so this record goes to standard output only. setup.error stays
  // set even if the fallback works; an empty setup.file means there is no log file.
  SPDLOG_ERROR("日志初始化失败（程序目录不可写？）: {}", why);
  if (fallback_dir.empty()) return setup;
  std::string why2;
  if (auto fb = try_dir(fallback_dir, &why2)) {
    logger->sinks().push_back(fb);
    setup.file = fallback_dir / "zentho.log";
    set_panic_log_path(fallback_dir / "panic.log");
    SPDLOG_WARN("日志写入 {}", setup.file.string());
  }
  return setup;
}

}  // namespace zentho::app
