// The process entry of the program `zentho`.
#include "app/crash_report.h"
#include "app/program/app_setup.h"
#include "platform/platform.h"

#include <cstdlib>

int main(int argc, char** argv) {
  // A crashed instance shows its message box through a fresh process of the program.
  if (const char* text = std::getenv(zentho::app::kFatalBoxEnv)) {
    zentho::platform::show_error_box(zentho::app::kFatalBoxCaption, text);
    return 0;
  }
  std::exit(zentho::app::run(argc, argv));
}
