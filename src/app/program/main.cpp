// The process entry of the program `zentho`.
#include "app/crash_report.h"
#include "app/program/app_setup.h"
#include "platform/platform.h"

#include "common/kv_store.h"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  // A crashed instance shows its message box through a fresh process of the program.
  if (const char* text = std::getenv(zentho::app::kFatalBoxEnv)) {
    zentho::platform::show_error_box(zentho::app::kFatalBoxCaption, text);
    return 0;
  }
  const int code = zentho::app::run(argc, argv);
  // Ends at once: the exit handler has run, the stores and the log are written; the threads
  // of the runtime and the webviews are not waited for.
  zentho::KvStore::flush_all();
  spdlog::default_logger()->flush();
  std::fflush(nullptr);
  std::_Exit(code);
}
