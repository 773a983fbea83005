// Helper of the crash tests: installs the crash hook and fails in the way argv[1] names.
//   crash_probe MODE PANIC_LOG|- BOX_FILE
// The message box is replaced by a line appended to BOX_FILE.
#include "app/context_start.h"
#include "app/crash_report.h"
#include "app/shell_log.h"

#include <csignal>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

using namespace zentho::app;

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  install_crash_hook();
  std::string mode = argv[1], log = argv[2], box = argv[3];
  if (log != "-") set_panic_log_path(log);
  set_fatal_box_handler([box](const std::string& text) { std::ofstream(box, std::ios::app) << "BOX:" << text << "\n"; });
  if (mode == "thread") {
    std::thread([] { throw std::runtime_error("读取失败"); }).join();
  } else if (mode == "nonstd") {
    throw 42;
  } else if (mode == "two") {
    write_panic_report("first", "a.cpp:1:2");
    write_panic_report("second", "b.cpp:3:4");
    return 0;
  } else if (mode == "segv") {
    std::raise(SIGSEGV);
  } else if (mode == "context") {
    // The thread that builds the compiled-in configuration fails.
    static const zentho::config::AssetTable empty{};
    (void)generated_app_context_or_exit(empty, [](const zentho::config::AssetTable&) -> zentho::config::AppContext {
      throw std::logic_error("invalid development address x");
    });
  } else if (mode == "fatal") {
    fatal_error("Failed to setup app: 没有窗口");
  }
  return 3;
}
