/*
 * Pins down which window may call which command. A table of expected grants is compared with the
 * program's access control for every listed pair of command and window label, so a grant that is
 * too wide fails just as one that is missing. Further tests cover the refusal texts, the check
 * placed in front of both plugin and program commands, the label wildcards, and the resolving of
 * capabilities against the permission catalogue.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "config/capabilities.h"

using namespace zentho::config;

namespace {

// The labels tried against each command. Some belong to no expected set: "config-editor",
// "browser-download-1", and "mainx", which shows that a grant for "main" is not matched as a
// prefix.
const std::vector<std::string> kWindows = {
    "main",       "advancedSearch", "helpGuide",   "setting",       "editPage",
    "fenGenerator", "showChess",    "transform",   "updateCheck",   "config-editor",
    "browser-download-1", "mainx"};
// The innermost of three nested sets: both() adds advancedSearch to these seven labels, and
// all_three() adds helpGuide to those eight. A label added here therefore widens the expectation
// of nearly all granted commands.
const std::set<std::string> kAppWindows = {"editPage", "fenGenerator", "main", "setting",
                                           "showChess", "transform", "updateCheck"};

// Works on a copy, so the shared constant stays as it is for the rows that expect only the seven.
std::set<std::string> both() {
  auto s = kAppWindows;
  s.insert("advancedSearch");
  return s;
}
std::set<std::string> all_three() {
  auto s = both();
  s.insert("helpGuide");
  return s;
}

}  // namespace

TEST(AccessControl, ResultingGrantsByCommandAndWindow) {
  // The expected sets from narrow to wide: no window, only "main", the seven, the eight, and the
  // nine including helpGuide.
  const std::set<std::string> none, app = kAppWindows, as_app = both(), ev = all_three(),
                                     main_only = {"main"};
  // Each row names a command and exactly the windows that may call it. Neighbouring commands can
  // differ: create_webview_window is open to advancedSearch while create_webview is not, and
  // helpGuide may use store|entries but not store|get. A command that does not exist, such as
  // frobnicate, belongs with the refused ones.
  const std::vector<std::pair<const char*, std::set<std::string>>> rows = {
      {"plugin:app|version", as_app},
      {"plugin:app|framework_version", as_app},
      {"plugin:app|remove_listener", as_app},
      {"plugin:app|app_show", none},
      {"plugin:event|emit", ev},
      {"plugin:event|emit_to", ev},
      {"plugin:event|listen", ev},
      {"plugin:event|unlisten", ev},
      {"plugin:image|from_bytes", as_app},
      {"plugin:menu|popup", as_app},
      {"plugin:menu|set_icon", as_app},
      {"plugin:path|join", as_app},
      {"plugin:path|resolve_directory", as_app},
      {"plugin:resources|close", as_app},
      {"plugin:tray|set_show_menu_on_left_click", as_app},
      {"plugin:webview|internal_toggle_devtools", as_app},
      {"plugin:webview|create_webview_window", as_app},
      {"plugin:webview|create_webview", app},
      {"plugin:webview|set_webview_zoom", none},
      {"plugin:window|get_all_windows", ev},
      {"plugin:window|is_visible", as_app},
      {"plugin:window|is_always_on_top", as_app},
      {"plugin:window|internal_toggle_maximize", as_app},
      {"plugin:window|intercept_close", as_app},
      {"plugin:window|show", ev},
      {"plugin:window|set_focus", ev},
      {"plugin:window|unminimize", ev},
      {"plugin:window|hide", as_app},
      {"plugin:window|center", app},
      {"plugin:window|close", app},
      {"plugin:window|destroy", app},
      {"plugin:window|set_always_on_top", app},
      {"plugin:window|set_ignore_cursor_events", app},
      {"plugin:window|set_size", none},
      {"plugin:window|set_position", none},
      {"plugin:window|set_title", none},
      {"plugin:window|set_fullscreen", none},
      {"plugin:window|set_decorations", none},
      {"plugin:window|maximize", none},
      {"plugin:window|minimize", none},
      {"plugin:window|start_dragging", none},
      {"plugin:window|frobnicate", none},
      {"plugin:clipboard-manager|read_text", as_app},
      {"plugin:clipboard-manager|write_text", as_app},
      {"plugin:clipboard-manager|read_image", app},
      {"plugin:clipboard-manager|write_image", app},
      {"plugin:clipboard-manager|write_html", none},
      {"plugin:dialog|open", as_app},
      {"plugin:dialog|save", as_app},
      {"plugin:dialog|ask", as_app},
      {"plugin:dialog|confirm", as_app},
      {"plugin:dialog|message", as_app},
      {"plugin:shell|open", as_app},
      {"plugin:shell|execute", app},
      {"plugin:shell|kill", app},
      {"plugin:shell|stdin_write", app},
      {"plugin:shell|spawn", none},
      {"plugin:store|load", ev},
      {"plugin:store|entries", ev},
      {"plugin:store|get", as_app},
      {"plugin:store|set", as_app},
      {"plugin:store|save", as_app},
      {"plugin:store|reload", as_app},
      {"plugin:store|clear", as_app},
      {"plugin:store|delete", as_app},
      {"plugin:window-state|save_window_state", main_only},
      {"plugin:window-state|restore_state", main_only},
      {"plugin:window-state|filename", main_only},
  };
  // One resolved instance serves all the rows, so the checks must not depend on the order in which
  // they are made.
  const AccessControl& acl = app_access_control();
  for (const auto& [cmd, allowed] : rows) {
    for (const auto& w : kWindows) {
      // Equality tests both directions: for plugin:window|center, "main" has count 1 and must be
      // allowed, while "helpGuide" has count 0 and must be refused. Leaving out the origin does
      // not count as remote.
      EXPECT_EQ(acl.allowed(w, cmd), allowed.count(w) == 1) << cmd << " from " << w;
      // No declaration covers pages of another origin.
      EXPECT_FALSE(acl.allowed(w, cmd, PageOrigin::Remote)) << cmd << " from remote " << w;
    }
  }
}

TEST(AccessControl, RefusalText) {
  const AccessControl& acl = app_access_control();
  auto r = acl.check("config-editor", "plugin:event|listen");
  ASSERT_FALSE(r.ok());
  // The text names the command but not the window, so a page learns nothing about which label
  // would have been accepted.
  EXPECT_EQ(r.error(), "Command plugin:event|listen not allowed by ACL");
  EXPECT_TRUE(acl.check("helpGuide", "plugin:store|entries").ok());
  EXPECT_EQ(acl.check("helpGuide", "plugin:store|set").error(),
            "Command plugin:store|set not allowed by ACL");
}

TEST(CommandCheck, ProgramCommandsOnlyFromLocalPagesOfOurWindows) {
  // config-editor holds no plugin grant, yet its call passes: program commands are decided by
  // label and origin, not by the capability table.
  EXPECT_TRUE(check_command("config-editor", "manage_config", PageOrigin::Local).ok());
  EXPECT_TRUE(command_allowed("main", "parse_file_content"));
  // A local origin is not enough for a download window; its label alone refuses the program
  // command, with a message of its own.
  EXPECT_EQ(check_command("browser-download-7", "manage_config", PageOrigin::Local).error(),
            "下载网页不能调用Zentho命令");
  // The reverse case: showChess is one of the program's windows, and here the remote origin
  // refuses it.
  EXPECT_EQ(check_command("showChess", "get_files", PageOrigin::Remote).error(),
            std::string(kRemotePageRefusal));
  // Plugin commands go through the capability table, so the same download window now gets the ACL
  // text instead of the download message.
  EXPECT_EQ(check_command("browser-download-7", "plugin:window|show", PageOrigin::Local).error(),
            "Command plugin:window|show not allowed by ACL");
  EXPECT_FALSE(command_allowed("showChess", "plugin:window|show", PageOrigin::Remote));
  EXPECT_TRUE(command_allowed("showChess", "plugin:window|show", PageOrigin::Local));
}

TEST(LabelPattern, Wildcards) {
  auto p = LabelPattern::compile("browser-*");
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p->matches("browser-download-1"));
  EXPECT_FALSE(p->matches("browse"));
  auto q = LabelPattern::compile("a?c*d");
  ASSERT_TRUE(q.ok());
  // "?" takes exactly one character and "*" any number, also none: in "abcd" they take "b" and
  // nothing, in "axcyyd" they take "x" and "yy".
  EXPECT_TRUE(q->matches("abcd"));
  EXPECT_TRUE(q->matches("axcyyd"));
  // "?" takes the "c", and the pattern's own "c" then meets "d", so the match fails.
  EXPECT_FALSE(q->matches("acd"));
  // An empty pattern is an error when compiled, not a pattern that matches nothing.
  EXPECT_FALSE(LabelPattern::compile("").ok());
}

// One unknown permission fails the whole resolve instead of being skipped, so a misspelt grant
// shows up at once and not later as an unexplained refusal.
TEST(AccessControl, UnknownPermissionIsRefusedWhenResolving) {
  std::vector<Capability> caps = {{"x", {"main"}, {"core:window:allow-fly"}}};
  EXPECT_FALSE(AccessControl::resolve(permission_catalogue(), caps).ok());
  caps = {{"x", {"main"}, {"nothing:default"}}};
  EXPECT_FALSE(AccessControl::resolve(permission_catalogue(), caps).ok());
}
