/*
 * Turns two built-in tables, the facilities with their commands and the capabilities with their
 * window labels, into a map from command key to grants, and answers access questions from it.
 * Resolution runs once, on the first framework command checked, and an unknown permission or bad
 * label pattern stops it instead of being skipped. Each call then enters through check_command,
 * which sends "plugin:" names to the grants and judges other names by window label and page origin
 * alone. The tables are function-local statics that are not modified after construction, so later
 * checks only read them.
 */
#include "config/capabilities.h"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace zentho::config {

namespace {

// Must stay equal to the literal that resolve puts in front of its keys; otherwise framework
// commands would no longer be routed to the grants.
constexpr std::string_view kPluginPrefix = "plugin:";
constexpr std::string_view kDownloadPrefix = "browser-download-";

// Greedy match that first lets a '*' stand for nothing and widens it by one byte after each
// mismatch. With "a*c" and "abcc", the star is first tried as empty, then as "b", which leaves a
// 'c' over, then as "bc", which reaches both ends and matches.
bool glob_match(std::string_view pat, std::string_view s) {
  // Iterative wildcard match with one backtrack point per '*'.
  std::size_t p = 0, i = 0, star = std::string_view::npos, mark = 0;
  while (i < s.size()) {
    if (p < pat.size() && (pat[p] == '?' || pat[p] == s[i])) {
      ++p;
      ++i;
    } else if (p < pat.size() && pat[p] == '*') {
      // star remembers where the wildcard sits and mark where its run starts in s. A later '*'
      // overwrites both, so only the latest one is ever widened.
      star = p++;
      mark = i;
    } else if (star != std::string_view::npos) {
      // Restart just after the star with its run one byte longer. mark grows on every retry, which
      // is what makes the loop end.
      p = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  // The label is used up here, so the pattern matches only if nothing but stars remained: "main*"
  // accepts "main", while "main?" does not.
  return p == pat.size();
}

// Permissions spell commands with hyphens and the catalogue with underscores: "set-focus" becomes
// "set_focus". Only the part after "allow-" is passed in, so a facility name such as
// "clipboard-manager" keeps its hyphen.
std::string command_of_permission(std::string_view name) {
  std::string cmd(name);
  std::replace(cmd.begin(), cmd.end(), '-', '_');
  return cmd;
}

}  // namespace

Result<LabelPattern> LabelPattern::compile(std::string_view pattern) {
  if (pattern.empty()) return Err{"empty window-label pattern"};
  for (char c : pattern) {
    // Plain char may be signed; without the cast, UTF-8 bytes from 0x80 up would be negative and
    // be rejected as control characters.
    const auto u = static_cast<unsigned char>(c);
    // Brackets are refused because glob_match has no character classes and would compare them
    // literally.
    if (u < 0x20 || c == '[' || c == ']') return Err{"bad window-label pattern: " + std::string(pattern)};
  }
  LabelPattern p;
  p.text_ = std::string(pattern);
  return p;
}

bool LabelPattern::matches(std::string_view label) const { return glob_match(text_, label); }

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. A command has to be listed here before any allow- permission can name it.
const std::vector<Facility>& permission_catalogue() {
  static const std::vector<Facility> kCatalogue = [] {
    std::vector<Facility> f;
    // This entry only gathers other sets. Its empty plugin name never reaches a command key,
    // because every member ends in ":default" and is expanded through the facility it names.
    f.push_back({"core", "", {},
                 {"core:path:default", "core:event:default", "core:window:default",
                  "core:webview:default", "core:app:default", "core:image:default",
                  "core:resources:default", "core:menu:default", "core:tray:default"}});
    const std::vector<std::string> app_default = {
        "version", "name", "framework_version", "identifier", "bundle_type",
        "register_listener", "remove_listener"};
    // The copy is extended while app_default stays as it was, so the extra commands are known to
    // the catalogue but need an allow- permission of their own. The webview and window entries are
    // built the same way.
    auto app_cmds = app_default;
    for (const char* c : {"app_show", "app_hide", "default_window_icon", "set_app_theme",
                          "fetch_data_store_identifiers", "remove_data_store"})
      app_cmds.push_back(c);
    f.push_back({"core:app", "app", app_cmds, app_default});
    const std::vector<std::string> event_cmds = {"emit", "emit_to", "listen", "unlisten"};
    // Passing one list twice puts every command of the facility in its default set.
    f.push_back({"core:event", "event", event_cmds, event_cmds});
    const std::vector<std::string> image_cmds = {"new", "from_bytes", "from_path", "rgba", "size"};
    f.push_back({"core:image", "image", image_cmds, image_cmds});
    const std::vector<std::string> menu_cmds = {
        "new", "append", "prepend", "insert", "remove", "remove_at", "items", "get",
        "popup", "create_default", "set_as_app_menu", "set_as_window_menu", "text",
        "set_text", "is_enabled", "set_enabled", "set_accelerator",
        "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked",
        "set_checked", "set_icon"};
    f.push_back({"core:menu", "menu", menu_cmds, menu_cmds});
    const std::vector<std::string> path_cmds = {"resolve_directory", "resolve", "normalize",
                                                "join", "dirname", "extname", "basename",
                                                "is_absolute"};
    f.push_back({"core:path", "path", path_cmds, path_cmds});
    f.push_back({"core:resources", "resources", {"close"}, {"close"}});
    const std::vector<std::string> tray_cmds = {
        "new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip",
        "set_title", "set_visible", "set_temp_dir_path", "set_icon_as_template",
        "set_show_menu_on_left_click"};
    f.push_back({"core:tray", "tray", tray_cmds, tray_cmds});
    const std::vector<std::string> webview_default = {"get_all_webviews", "webview_position",
                                                      "webview_size", "internal_toggle_devtools"};
    auto webview_cmds = webview_default;
    for (const char* c : {"create_webview", "create_webview_window", "webview_close",
                          "set_webview_size", "set_webview_position", "set_webview_focus",
                          "set_webview_zoom", "webview_hide", "webview_show", "reparent",
                          "clear_all_browsing_data", "set_webview_background_color", "print"})
      webview_cmds.push_back(c);
    f.push_back({"core:webview", "webview", webview_cmds, webview_default});
    const std::vector<std::string> window_default = {
        "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
        "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused",
        "is_decorated", "is_resizable", "is_maximizable", "is_minimizable", "is_closable",
        "is_visible", "is_enabled", "title", "current_monitor", "primary_monitor",
        "monitor_from_point", "available_monitors", "cursor_position", "theme",
        "is_always_on_top", "internal_toggle_maximize",
        // This platform's form of a page listening for its window's close request.
        "intercept_close"};
    auto window_cmds = window_default;
    for (const char* c :
         {"create", "center", "request_user_attention", "set_resizable", "set_maximizable",
          "set_minimizable", "set_closable", "set_title", "maximize", "unmaximize", "minimize",
          "unminimize", "show", "hide", "close", "destroy", "set_decorations", "set_shadow",
          "set_effects", "set_always_on_top", "set_always_on_bottom", "set_content_protected",
          "set_size", "set_min_size", "set_max_size", "set_size_constraints", "set_position",
          "set_fullscreen", "set_focus", "set_skip_taskbar", "set_cursor_grab",
          "set_cursor_visible", "set_cursor_icon", "set_cursor_position",
          "set_ignore_cursor_events", "start_dragging", "start_resize_dragging",
          "set_progress_bar", "set_icon", "set_visible_on_all_workspaces", "set_theme",
          "toggle_maximize", "set_enabled", "set_background_color"})
      window_cmds.push_back(c);
    f.push_back({"core:window", "window", window_cmds, window_default});
    // With an empty default set, "clipboard-manager:default" would resolve without error yet grant
    // nothing, so the capabilities name each clipboard command they need.
    f.push_back({"clipboard-manager", "clipboard-manager",
                 {"read_text", "write_text", "read_image", "write_image", "write_html", "clear"},
                 {}});
    const std::vector<std::string> dialog_cmds = {"ask", "confirm", "message", "open", "save"};
    f.push_back({"dialog", "dialog", dialog_cmds, dialog_cmds});
    // The default set covers only open. Starting and controlling processes takes separate
    // permissions, such as the shell:allow-execute held by the app-windows capability.
    f.push_back({"shell", "shell", {"open", "execute", "spawn", "kill", "stdin_write"}, {"open"}});
    const std::vector<std::string> store_cmds = {
        "load", "get_store", "set", "get", "has", "delete", "clear", "reset", "keys",
        "values", "entries", "length", "reload", "save"};
    f.push_back({"store", "store", store_cmds, store_cmds});
    const std::vector<std::string> ws_cmds = {"filename", "restore_state", "save_window_state"};
    f.push_back({"window-state", "window-state", ws_cmds, ws_cmds});
    return f;
  }();
  return kCatalogue;
}

// A label may appear in several capabilities and then holds the union of their permissions: "main"
// gets those of app-windows plus window-state. The help-guide window has no store:default, so it
// can load a store and list its entries but not set a value.
const std::vector<Capability>& capability_declarations() {
  static const std::vector<Capability> kCaps = {
      {"advanced-search",
       {"advancedSearch"},
       {"core:default", "core:event:default", "core:window:allow-get-all-windows",
        "core:window:allow-hide", "core:window:allow-show", "core:window:allow-set-focus",
        "core:window:allow-unminimize", "core:webview:allow-create-webview-window",
        "clipboard-manager:allow-read-text", "clipboard-manager:allow-write-text",
        "dialog:default", "shell:default", "store:default"}},
      {"app-windows",
       {"editPage", "fenGenerator", "main", "setting", "showChess", "transform", "updateCheck"},
       {"core:default", "core:app:default", "core:event:default", "core:menu:default",
        "core:path:default", "core:resources:default", "core:tray:default",
        "core:webview:default", "core:window:default", "core:window:allow-get-all-windows",
        "core:window:allow-is-always-on-top", "core:window:allow-center",
        "core:window:allow-close", "core:window:allow-destroy", "core:window:allow-hide",
        "core:window:allow-show", "core:window:allow-set-focus",
        "core:window:allow-set-always-on-top", "core:window:allow-set-ignore-cursor-events",
        "core:window:allow-unminimize", "core:webview:allow-create-webview",
        "core:webview:allow-create-webview-window", "clipboard-manager:allow-read-text",
        "clipboard-manager:allow-write-text", "clipboard-manager:allow-read-image",
        "clipboard-manager:allow-write-image", "dialog:default", "shell:default",
        "shell:allow-execute", "shell:allow-kill", "shell:allow-stdin-write", "store:default",
        "store:allow-get", "store:allow-set", "store:allow-load", "store:allow-save"}},
      {"help-guide",
       {"helpGuide"},
       {"core:event:default", "core:window:allow-get-all-windows", "core:window:allow-show",
        "core:window:allow-set-focus", "core:window:allow-unminimize", "store:allow-load",
        "store:allow-entries"}},
      {"main-window-state", {"main"}, {"window-state:default"}},
  };
  return kCaps;
}

Result<AccessControl> AccessControl::resolve(const std::vector<Facility>& catalogue,
                                             const std::vector<Capability>& capabilities) {
  // Returns a pointer into the caller's catalogue, or null for an unknown key. The pointers are
  // used only while resolve runs.
  auto facility = [&](std::string_view key) -> const Facility* {
    for (const auto& f : catalogue)
      if (f.key == key) return &f;
    return nullptr;
  };
  // Command keys reached by one permission; default sets expand without recursion.
  auto expand = [&](const std::string& permission) -> Result<std::vector<std::string>> {
    // Facility keys may contain a colon themselves, so the split is at the last one:
    // "core:window:allow-hide" gives "core:window" and "allow-hide".
    const auto colon = permission.rfind(':');
    if (colon == std::string::npos) return Err{"bad permission " + permission};
    const Facility* f = facility(std::string_view(permission).substr(0, colon));
    const std::string name = permission.substr(colon + 1);
    if (!f) return Err{"unknown permission " + permission};
    std::vector<std::string> keys;
    if (name.rfind("allow-", 0) == 0) {
      const std::string cmd = command_of_permission(std::string_view(name).substr(6));
      // Checking against the full command list turns a misspelt permission into an error instead
      // of a key that no call would ever use.
      if (std::find(f->commands.begin(), f->commands.end(), cmd) == f->commands.end())
        return Err{"unknown permission " + permission};
      // For "core:window:allow-hide" the key is "plugin:window|hide": it takes the plugin name,
      // not the facility key.
      keys.push_back("plugin:" + f->plugin + "|" + cmd);
      return keys;
    }
    if (name != "default") return Err{"unknown permission " + permission};
    std::vector<const Facility*> todo{f};
    // Holds every set already queued, so sets that refer to each other cannot loop and a shared
    // one is expanded once.
    std::set<std::string> seen{f->key};
    while (!todo.empty()) {
      const Facility* cur = todo.back();
      todo.pop_back();
      for (const auto& member : cur->default_set) {
        // ":default" is 8 characters long, and the size test demands a non-empty key before it.
        // "core:path:default" leads to the facility "core:path"; a member without the suffix is a
        // command of the current facility.
        if (member.size() > 8 && member.compare(member.size() - 8, 8, ":default") == 0) {
          const Facility* sub = facility(std::string_view(member).substr(0, member.size() - 8));
          if (!sub) return Err{"unknown permission " + member};
          if (seen.insert(sub->key).second) todo.push_back(sub);
        } else {
          keys.push_back("plugin:" + cur->plugin + "|" + member);
        }
      }
    }
    return keys;
  };

  AccessControl acl;
  for (const auto& cap : capabilities) {
    // context keeps its default of Local, so grants made here never match a remote page.
    Grant grant;
    for (const auto& w : cap.windows) {
      auto p = LabelPattern::compile(w);
      if (!p) return std::move(p).take_error();
      grant.windows.push_back(std::move(*p));
    }
    for (const auto& perm : cap.permissions) {
      auto keys = expand(perm);
      if (!keys) return std::move(keys).take_error();
      // Each key gets its own copy of the grant. Overlapping permissions, such as core:default
      // with core:event:default, add the same grant twice; the answer stays the same, since
      // allowed stops at the first match.
      for (const auto& k : *keys) acl.allowed_[k].push_back(grant);
    }
  }
  return acl;
}

// Refusal is the default: a key without grants, a grant for another origin and a label that no
// pattern matches all end in false.
bool AccessControl::allowed(std::string_view label, std::string_view command_key,
                            PageOrigin origin) const {
  // The map's transparent comparator lets the string_view be looked up without building a
  // std::string.
  const auto it = allowed_.find(command_key);
  if (it == allowed_.end()) return false;
  for (const Grant& g : it->second) {
    if (g.context != origin) continue;
    for (const auto& w : g.windows)
      if (w.matches(label)) return true;
  }
  return false;
}

Status AccessControl::check(std::string_view label, std::string_view command_key,
                            PageOrigin origin) const {
  if (allowed(label, command_key, origin)) return ok_status();
  return Err{"Command " + std::string(command_key) + " not allowed by ACL"};
}

const AccessControl& app_access_control() {
  static const AccessControl kAcl = [] {
    auto r = AccessControl::resolve(permission_catalogue(), capability_declarations());
    // A failure here means the built-in tables contradict each other, which no caller can repair,
    // hence an exception instead of a Result. The static then stays uninitialised, and the next
    // call tries again.
    if (!r) throw std::logic_error("access-control tables: " + r.error());
    return std::move(*r);
  }();
  return kAcl;
}

bool is_framework_command(std::string_view name) {
  // substr shortens the count to the length of the name, so a name shorter than the prefix simply
  // compares unequal.
  return name.substr(0, kPluginPrefix.size()) == kPluginPrefix;
}

Status check_command(std::string_view label, std::string_view command, PageOrigin origin) {
  // Framework commands are settled before the download-window test. A download window is still
  // refused them, with the ACL text, because no declared label starts with that prefix.
  if (is_framework_command(command)) return app_access_control().check(label, command, origin);
  // Tested before the origin, so a remote page in a download window receives the download refusal
  // rather than the remote-page one.
  if (label.substr(0, kDownloadPrefix.size()) == kDownloadPrefix)
    return Err{std::string(kDownloadWindowRefusal)};
  if (origin != PageOrigin::Local) return Err{std::string(kRemotePageRefusal)};
  return ok_status();
}

}  // namespace zentho::config
