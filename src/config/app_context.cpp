/*
 * Assembles the program's configuration record from constants and the asset table, and draws the
 * window icon in code. generate_app_context starts a thread with a larger stack, which runs the
 * given builder or build_app_context and leaves the record or the failure text in a BuilderSlot.
 * The slot lies on the caller's stack, so the caller must join the thread before it reads the slot
 * or returns. Bad constants surface as exceptions on the building thread and reach the caller as
 * an error Result.
 */
#include "config/app_context.h"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <stdexcept>

#ifndef ZENTHO_CLOUD_DB_ORIGIN
#define ZENTHO_CLOUD_DB_ORIGIN ""
#endif
#ifndef ZENTHO_DEV_URL
#define ZENTHO_DEV_URL "http://localhost:1420"
#endif

namespace zentho::config {

namespace {

constexpr std::size_t kBuilderStack = 8u * 1024u * 1024u;  // 8,388,608 bytes
// Linux limits thread names to 15 characters plus the terminator; this one has 14.
constexpr const char* kBuilderThreadName = "zentho-context";

// Refuses leading zeros, as semantic versioning does: "0" passes, "01" does not. Overflow and
// trailing characters fail as well.
bool parse_number(std::string_view s, std::uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// A shallow check: a known scheme, then at least one character and no whitespace. Port and path
// are not examined.
bool valid_dev_url(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (url.substr(0, scheme.size()) == scheme) {
      const auto host = url.substr(scheme.size());
      return !host.empty() && host.find_first_of(" \t\r\n") == std::string_view::npos;
    }
  }
  return false;
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // The build part is cut first because it may contain "-": "1.2.3+a-b" has build "a-b" and no
  // pre-release. Both suffixes must be gone before the dots are counted, since they may hold dots
  // too.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
  }
  std::uint64_t parts[3];
  for (int i = 0; i < 3; ++i) {
    const auto dot = core.find('.');
    const auto piece = i < 2 ? core.substr(0, dot) : core;
    if ((i < 2 && dot == std::string_view::npos) || !parse_number(piece, parts[i]))
      return Err{"invalid version: " + std::string(text)};
    if (i < 2) core = core.substr(dot + 1);
  }
  v.major = parts[0];
  v.minor = parts[1];
  v.patch = parts[2];
  return v;
}

std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

// Each directive after the first begins with the separating blank, and the cloud origin brings its
// own blank only when it is not empty.
std::string content_security_policy() {
  // Five directives, each "name sources...;" and separated by one blank. The command
  // channel is same-origin, so the IPC origin is the application origin. No shipped code
  // evaluates text as script, so 'unsafe-eval' is not granted.
  const std::string app(kAppOrigin);
  const std::string asset(kAssetOrigin);
  const std::string cloud(ZENTHO_CLOUD_DB_ORIGIN);
  return "default-src 'self' ipc: " + app + ";" +
         " connect-src 'self' ipc: " + app + " " + asset + (cloud.empty() ? "" : " " + cloud) + " https: http:;" +
         " style-src 'self' 'unsafe-inline';" +
         " img-src 'self' asset: " + asset + " data: blob: https: http:;" +
         " script-src 'self' 'unsafe-inline';";
}

std::vector<std::uint8_t> default_window_icon_rgba() {
  // A round piece seen from above: dark red rim, ivory face, red inner ring and a red dot,
  // with one sample per quarter pixel for soft edges.
  std::vector<std::uint8_t> px(kIconSize * kIconSize * 4, 0);
  struct Ring {
    double r;
    std::uint8_t c[3];
  };
  // Ordered from the largest radius to the smallest. The search below keeps the last ring that
  // contains the sample, so the innermost one wins; another order would paint over the inner
  // rings.
  const Ring rings[] = {{15.5, {0x8c, 0x1c, 0x13}}, {13.5, {0xf4, 0xe4, 0xc1}},
                        {10.5, {0xc0, 0x2a, 0x1c}}, {9.2, {0xf4, 0xe4, 0xc1}},
                        {4.0, {0xc0, 0x2a, 0x1c}}};
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      double acc[4] = {0, 0, 0, 0};
      for (int sy = 0; sy < 2; ++sy) {
        for (int sx = 0; sx < 2; ++sx) {
          // Samples sit at 0.25 and 0.75 within the pixel, measured from the icon's centre at 16,
          // which is half of kIconSize.
          const double dx = x + 0.25 + 0.5 * sx - 16.0, dy = y + 0.25 + 0.5 * sy - 16.0;
          const double d = std::sqrt(dx * dx + dy * dy);
          const Ring* hit = nullptr;
          for (const Ring& ring : rings)
            if (d <= ring.r) hit = &ring;
          if (!hit) continue;
          for (int k = 0; k < 3; ++k) acc[k] += hit->c[k];
          acc[3] += 255;
        }
      }
      std::uint8_t* p = &px[(y * kIconSize + x) * 4];
      // The number of samples, 0 to 4, that hit a ring. Colour is averaged over the hits alone and
      // alpha over all four, so edges fade without darkening. At x 0, y 15 the two samples at dx
      // -15.25 hit and those at -15.75 miss: the rim colour stays 8c1c13 and alpha is 510 / 4 =
      // 127.
      const double n = acc[3] / 255.0;
      for (int k = 0; k < 3; ++k) p[k] = n > 0 ? static_cast<std::uint8_t>(acc[k] / n) : 0;
      p[3] = static_cast<std::uint8_t>(acc[3] / 4);
    }
  }
  return px;
}

// Throws std::logic_error when a constant does not parse or the access rules do not resolve;
// app_context_thread catches it.
AppContext build_app_context(const AssetTable& assets) {
  AppContext ctx;
  AppConfig& c = ctx.config;
  c.product_name = std::string(kProductName);
  auto version = SemVer::parse(kVersion);
  if (!version) throw std::logic_error(version.error());
  c.version = *version;
  c.identifier = std::string(kIdentifier);

  WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Zentho";
  main.width = 1200;
  main.height = 700;
  // Equal to the initial size, so the window can grow but not shrink below its starting size.
  main.min_width = 1200;
  main.min_height = 700;
  main.center = true;
  main.visible = false;  // shown by the start-up step after its checks
  c.windows.push_back(main);

  c.content_security_policy = content_security_policy();
  c.asset_protocol.enabled = true;
  c.asset_protocol.scope = {"$RESOURCE/**", "$APPCONFIG/**", "$APPDATA/**"};
  c.global_script_interface = true;
  c.plugins = nlohmann::json::object({{"shell", nlohmann::json::object()}});
  c.frontend_dist = "../dist";
  c.dev_url = ZENTHO_DEV_URL;
  // Checked in every build, even though only a development build uses the address.
  if (!valid_dev_url(c.dev_url)) throw std::logic_error("invalid development address " + c.dev_url);

  // Only a pointer is kept, so the table must outlive the context.
  ctx.assets = &assets;
  ctx.default_window_icon = default_window_icon_rgba();
  // Copies the name and version from the config, so those must be set first.
  ctx.package = {c.product_name, c.version, "Zentho developers", "a Chinese chess App", "zentho"};
  ctx.pattern = PagePattern::Plain;
  auto acl = AccessControl::resolve(permission_catalogue(), capability_declarations());
  if (!acl) throw std::logic_error(acl.error());
  ctx.acl = std::move(*acl);
  ctx.global_scripts = {"core", "clipboard-manager", "dialog", "shell", "store", "window-state"};
  return ctx;
}

namespace {

// Hand-over between the two threads. The pointers refer to the caller's parameters; the other
// fields are written by the building thread and read after the join.
struct BuilderSlot {
  const AssetTable* assets;
  const ContextBuildFailure* on_failure;
  const ContextBuilder* builder;
  std::unique_ptr<AppContext> result;
  bool panicked = false;
  std::string panic_text;
};

void* app_context_thread(void* arg) {
  auto* slot = static_cast<BuilderSlot*>(arg);
  pthread_setname_np(pthread_self(), kBuilderThreadName);
  // An exception that left a thread's start function would end the process, so each one is turned
  // into fields of the slot.
  try {
    const ContextBuilder& build = *slot->builder;
    slot->result = std::make_unique<AppContext>(build ? build(*slot->assets) : build_app_context(*slot->assets));
  } catch (const std::exception& e) {
    slot->panicked = true;
    slot->panic_text = e.what();
  } catch (...) {
    slot->panicked = true;
  }
  // Runs on the building thread, as the callback expects, and outside the try block, so the
  // callback must not throw.
  if (slot->panicked && *slot->on_failure)
    (*slot->on_failure)(slot->panic_text.empty() ? "Unknown panic payload" : slot->panic_text);
  return nullptr;
}

}  // namespace

Result<std::unique_ptr<AppContext>> generate_app_context(const AssetTable& assets, ContextBuildFailure on_failure,
                                                         ContextBuilder builder) {
  BuilderSlot slot{&assets, &on_failure, &builder, nullptr, false, {}};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return Err{"unable to create thread with 8MiB stack"};
  pthread_t thread;
  // The thread is not created when the stack size is refused. Either way the attributes can be
  // destroyed next, since a running thread no longer needs them.
  const bool started = pthread_attr_setstacksize(&attr, kBuilderStack) == 0 &&
                       pthread_create(&thread, &attr, app_context_thread, &slot) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return Err{"unable to create thread with 8MiB stack"};
  // Keeps slot and the parameters alive while the thread uses them, and makes its writes visible
  // here.
  pthread_join(thread, nullptr);
  if (slot.panicked || !slot.result) {
    std::string text = "the creation of the generated context panicked";
    if (!slot.panic_text.empty()) text += ": " + slot.panic_text;
    return Err{text};
  }
  // The explicit move is needed because a member of a local is not moved implicitly and a
  // unique_ptr cannot be copied.
  return std::move(slot.result);
}

}  // namespace zentho::config
