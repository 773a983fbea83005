#include "support/run_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using zentho::testing::run_process;

TEST(ZenthoInvoke, UnknownCommandAndGuard) {
  auto r = run_process({ZENTHO_INVOKE, "no_such_command", "{}"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Command no_such_command not found\n");
  r = run_process({ZENTHO_INVOKE, "--label", "browser-download-1", "stop", "{}"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "下载网页不能调用Zentho命令\n");
  r = run_process({ZENTHO_INVOKE, "stop"}, "not json");
  EXPECT_EQ(r.status, 2);
}
