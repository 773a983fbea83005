#pragma once
// The program's compiled-in configuration: identity, the one declared window, the page
// security policy, the asset protocol, the asset table and the access-control tables.
// Built once before the first window opens; read-only afterwards.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "config/assets.h"
#include "config/capabilities.h"

namespace zentho::config {

inline constexpr std::string_view kProductName = "Zentho";
inline constexpr std::string_view kVersion = "1.2.6";
inline constexpr std::string_view kIdentifier = "com.zentho.app";

// Origins of this platform's schemes. Pages, their files and the command channel share the
// application origin; files of the user's folders come through the asset scheme.
inline constexpr std::string_view kAppScheme = "zentho";
inline constexpr std::string_view kAppOrigin = "zentho://localhost";
inline constexpr std::string_view kInvokePathPrefix = "/__zentho_ipc/";
inline constexpr std::string_view kAssetScheme = "asset";
inline constexpr std::string_view kAssetOrigin = "asset://localhost";

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
  static Result<SemVer> parse(std::string_view text);
  std::string to_string() const;
};

struct WindowConfig {
  std::string label;
  std::string url;  // a page of the asset table
  std::string title;
  double width = 800, height = 600;
  double min_width = 0, min_height = 0;
  bool center = false;
  bool visible = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, shadow = true, focus = true;
  bool fullscreen = false, maximized = false, transparent = false;
  bool always_on_top = false, always_on_bottom = false, skip_taskbar = false;
  bool drag_drop = true;  // file drops go to the pages as drag-and-drop events
};

struct AssetProtocolConfig {
  bool enabled = true;
  std::vector<std::string> scope;  // path patterns as declared
};

struct AppConfig {
  std::string product_name;
  SemVer version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
  AssetProtocolConfig asset_protocol;
  bool global_script_interface = true;
  nlohmann::json plugins;      // {"shell": {}}
  std::string frontend_dist;   // build-time folder of the front end's output
  std::string dev_url;         // used only by a development build
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

enum class PagePattern { Plain };

inline constexpr int kIconSize = 32;

struct AppContext {
  AppConfig config;
  const AssetTable* assets = nullptr;
  std::vector<std::uint8_t> default_window_icon;  // 32 x 32 RGBA
  PackageInfo package;
  PagePattern pattern = PagePattern::Plain;
  AccessControl acl;
  std::vector<std::string> global_scripts;  // plug-ins whose page scripts every page gets
};

// The content security policy sent with every HTML page.
std::string content_security_policy();

// Builds the record from the asset table descriptor. Throws on a constant that fails to
// parse (they are checked when the program is built).
AppContext build_app_context(const AssetTable& assets);

// Called on the building thread with the text of its failure before the thread ends (the
// program reports it through its crash hook there).
using ContextBuildFailure = std::function<void(const std::string& message)>;
using ContextBuilder = std::function<AppContext(const AssetTable&)>;

// Builds the record with `builder` (build_app_context unless given) on a thread of its own
// with an 8 MiB stack and waits for it. Errors: "unable to create thread with 8MiB stack",
// or the text saying that the creation of the generated context panicked.
Result<std::unique_ptr<AppContext>> generate_app_context(const AssetTable& assets,
                                                         ContextBuildFailure on_failure = {},
                                                         ContextBuilder builder = {});

// The 32 x 32 RGBA window icon drawn from constants (the same emblem as the page's icon).
std::vector<std::uint8_t> default_window_icon_rgba();

}  // namespace zentho::config
