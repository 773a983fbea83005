#pragma once
// The crash hook: every fatal internal error (an uncaught exception, std::terminate, a
// fatal signal, fatal_error) writes one report to standard error and appends it to the
// crash log; the first of a process also shows one message box.

#include <functional>
#include <source_location>
#include <string>

namespace zentho::app {

inline constexpr const char* kFatalBoxCaption = "Zentho 启动失败";

// The report: the four fixed lines, then the backtrace or the CRASH_BACKTRACE hint.
std::string build_panic_report(const std::string& message, const std::string& location, bool with_backtrace);
// CRASH_BACKTRACE is exactly "1" or "full".
bool backtrace_switch_on();
// "file:line:column".
std::string format_location(const std::source_location& where);

// The hook itself: report to standard error (plus a blank line), append to the crash log
// (PANIC_LOG_PATH, else resources/panic.log beside the executable), and show the box on the
// first call of the process. Returns; the caller decides how the failure goes on.
void write_panic_report(const std::string& message, const std::string& location);

// Installs the hook for std::terminate (uncaught exceptions on every thread) and for the
// fatal signals SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT. Call first thing in main.
void install_crash_hook();

// A fatal internal error raised by the program itself: the hook reports it, then the
// process ends with exit code 101.
[[noreturn]] void fatal_error(const std::string& message,
                              const std::source_location& where = std::source_location::current());

// How the modal box is shown: the program passes a function that shows a GTK box. Without
// one the text goes to standard error.
void set_fatal_box_handler(std::function<void(const std::string& text)> handler);
// Crash boxes are shown by this program started anew with the text in the environment
// variable kFatalBoxEnv, so a crashed process never drives GTK again. Empty: in process.
void set_fatal_box_program(const std::string& exe_path);
inline constexpr const char* kFatalBoxEnv = "ZENTHO_FATAL_BOX_TEXT";

// The modal error box captioned "Zentho 启动失败"; returns when the user has closed it.
void show_fatal_message_box(const std::string& text);

// Opens /dev/null onto each of the descriptors 0, 1 and 2 that is not open, and ignores
// SIGPIPE process-wide.
void guard_standard_descriptors();

}  // namespace zentho::app
