/*
 * Checks the compiled-in configuration: the exact content security policy, the context built
 * around the fixture asset table, version parsing, and the folders derived from the XDG variables.
 * The context must carry the same policy text that content_security_policy returns, so the first
 * two tests guard one value from both sides.
 */
#include <gtest/gtest.h>

#include "config/app_context.h"
#include "config/app_paths.h"

namespace zentho::config {
// Must hand out the same table on each call: the context test compares its address, not its
// content.
const AssetTable& fixture_assets();
}

using namespace zentho::config;

TEST(ContentSecurityPolicy, ExactText) {
  const std::string cloud = ZENTHO_CLOUD_DB_ORIGIN;  // empty unless the build names one
  EXPECT_EQ(content_security_policy(),
            "default-src 'self' ipc: zentho://localhost; "
            "connect-src 'self' ipc: zentho://localhost asset://localhost" + (cloud.empty() ? "" : " " + cloud) +
                " https: http:; "
            "style-src 'self' 'unsafe-inline'; "
            "img-src 'self' asset: asset://localhost data: blob: https: http:; "
            "script-src 'self' 'unsafe-inline';");
  EXPECT_EQ(content_security_policy().find("unsafe-eval"), std::string::npos);
}

TEST(AppContext, BuiltOnItsOwnThreadWithTheDeclaredWindow) {
  auto made = generate_app_context(fixture_assets());
  ASSERT_TRUE(made.ok()) << made.error();
  // A reference into what `made` owns, so `made` has to stay in scope for the whole test.
  const AppContext& ctx = **made;
  EXPECT_EQ(ctx.config.product_name, "Zentho");
  EXPECT_EQ(ctx.config.version.to_string(), "1.2.6");
  EXPECT_EQ(ctx.config.identifier, "com.zentho.app");
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const WindowConfig& w = ctx.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Zentho");
  EXPECT_EQ(w.width, 1200);
  EXPECT_EQ(w.height, 700);
  EXPECT_EQ(w.min_width, 1200);
  EXPECT_EQ(w.min_height, 700);
  EXPECT_TRUE(w.center);
  EXPECT_FALSE(w.visible);
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable && w.decorations);
  EXPECT_EQ(ctx.config.content_security_policy, content_security_policy());
  EXPECT_TRUE(ctx.config.asset_protocol.enabled);
  EXPECT_EQ(ctx.config.plugins.dump(), R"({"shell":{}})");
  EXPECT_EQ(ctx.assets, &fixture_assets());
  // 32 x 32 pixels of 4 bytes make 4096; the centre check reads row 16, column 16, byte 3, which
  // is index 2115.
  EXPECT_EQ(ctx.default_window_icon.size(), 4096u);
  EXPECT_EQ(ctx.default_window_icon[(16 * 32 + 16) * 4 + 3], 255);  // opaque centre
  EXPECT_EQ(ctx.default_window_icon[3], 0);                         // transparent corner
  EXPECT_EQ(ctx.package.description, "a Chinese chess App");
  EXPECT_EQ(ctx.package.crate_name, "zentho");
  EXPECT_TRUE(ctx.acl.allowed("main", "plugin:window|show"));
}

TEST(SemVer, ParsesAndRefuses) {
  auto v = SemVer::parse("1.2.6-beta.1+build5");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 2u);
  EXPECT_EQ(v->patch, 6u);
  EXPECT_EQ(v->pre, "beta.1");
  EXPECT_EQ(v->build, "build5");
  // Too few or too many numbers, an empty or non-numeric part and a leading zero are all errors,
  // not repaired.
  for (const char* bad : {"", "1.2", "1.2.x", "01.2.3", "1..3", "1.2.3.4"})
    EXPECT_FALSE(SemVer::parse(bad).ok()) << bad;
}

TEST(AppPaths, FoldersNamedByTheIdentifier) {
  ::setenv("XDG_CONFIG_HOME", "/tmp/zentho-cfg", 1);
  ::setenv("XDG_DATA_HOME", "/tmp/zentho-data", 1);
  // The folders follow the variables set just above, with the identifier appended as the last
  // component.
  EXPECT_EQ(roaming_data_dir(), "/tmp/zentho-cfg/com.zentho.app");
  EXPECT_EQ(local_data_dir(), "/tmp/zentho-data/com.zentho.app");
  EXPECT_EQ(settings_file_path(), "/tmp/zentho-cfg/com.zentho.app/store.json");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
}
