// What the program sends over the network as it starts (run under xvfb-run): the test runs
// itself again under strace, which records every connect and sendto of the program and of
// WebKit's processes; nothing but local sockets may be reached while the main window starts,
// shows its board and the cloud panel, and then stays open for a while. Outside services are
// empty by default, so a name lookup (a connection to port 53, or to the resolver's socket)
// or a connection to any address but loopback is a request nobody configured.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "gui_program.h"
#include "platform/gui_harness.h"
#include "support/run_process.h"

using namespace zentho;
using namespace zentho::platform::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kInnerRun = "ZENTHO_NETWORK_TEST_TRACED";

// The start's own requests all begin within seconds: the board page asks the cloud database
// right after its first frame (which the inner run waits for), and the update check and the
// engine start are decided at launch. Twenty more seconds cover them with room under load.
constexpr auto kWatchAfterBoard = 20s;

// The reasons a traced call reached beyond this machine, one per call.
std::vector<std::string> outside_calls(const std::string& log) {
  std::vector<std::string> found;
  static const std::regex inet(
      R"re(sa_family=AF_INET6?, sin6?_port=htons\((\d+)\),.*?(inet_addr\("([^"]*)"\)|inet_pton\(AF_INET6, "([^"]*)"))re");
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("connect(") == std::string::npos && line.find("sendto(") == std::string::npos &&
        line.find("sendmmsg(") == std::string::npos)
      continue;
    if (line.find("AF_UNIX") != std::string::npos) {
      if (line.find("resolve") != std::string::npos) found.push_back("name lookup: " + line);
      continue;
    }
    std::smatch m;
    if (!std::regex_search(line, m, inet)) continue;
    const std::string port = m[1], addr = m[3].matched ? m[3].str() : m[4].str();
    const bool loopback = addr.rfind("127.", 0) == 0 || addr == "::1" || addr.rfind("::ffff:127.", 0) == 0;
    if (port == "53") found.push_back("name lookup: " + line);
    else if (!loopback) found.push_back("outside address: " + line);
  }
  return found;
}

}  // namespace

TEST(NetworkAtStartGui, OnlyLocalSocketsWhileTheWindowStartsAndShowsTheCloudPanel) {
  if (!std::getenv(kInnerRun)) {
    // The outer run: this test again, traced with every process it starts.
    const auto dir = fresh_dir("network-at-start");
    const fs::path log = dir / "strace.log";
    ::setenv(kInnerRun, "1", 1);
    // No session bus and no accessibility bus: their daemons would outlive the run and keep
    // strace waiting for them.
    const std::string no_bus = "unix:path=" + (dir / "no-bus").string();
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string saved_bus = bus ? bus : "";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", no_bus.c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    auto run = zentho::testing::run_process(
        {"/usr/bin/strace", "-f", "--seccomp-bpf", "-qq", "-e", "trace=connect,sendto,sendmmsg", "-o", log.string(),
         fs::read_symlink("/proc/self/exe").string(),
         "--gtest_filter=NetworkAtStartGui.OnlyLocalSocketsWhileTheWindowStartsAndShowsTheCloudPanel"},
        "", 180);
    ::unsetenv(kInnerRun);
    ::unsetenv("NO_AT_BRIDGE");
    if (bus) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus.c_str(), 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    ASSERT_NE(text.find("connect("), std::string::npos) << "strace recorded no connection at all";
    const auto outside = outside_calls(text);
    EXPECT_TRUE(outside.empty()) << outside.size() << " calls, the first: " << outside.front();
    return;
  }

  ASSERT_TRUE(platform::init_gtk()) << "no display (run under xvfb-run -a)";
  const auto dir = fresh_dir("network-at-start-inner");
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("ZENTHO_RESOURCE_DIR", dir.c_str(), 1);
  fs::create_directories(dir / "resources" / "棋谱");
  MainProgram program;
  ASSERT_EQ(start_main(program, {"zentho"}, dir.string()), "");
  auto panel = call_script(program.main->web_view(), page_script("", R"JS(
    const note = await wait(() => document.querySelector('[data-testid="yk-not-configured"], [data-testid="yk-error"], [data-testid="yk-row"]'), 1200);
    return note ? note.textContent.trim() : null;
  )JS"), 60s);
  EXPECT_EQ(panel, "\"未配置云库地址，不查询云库\"");
  snapshot(program.main, "network-at-start-cloud-panel", 10000);
  pump_for(kWatchAfterBoard);
}
