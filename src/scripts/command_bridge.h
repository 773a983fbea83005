#pragma once
// The command bridge: a script's `zentho.invoke` call is not run here but relayed as one
// message to the page that started the run; the page runs the command exactly as any page
// call (with that command's own checks) and answers with script_plugin_reply, which hands the
// answer to the waiting call.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "scripts/plugin_state.h"
#include "scripts/script_host.h"

namespace zentho::scripts {

inline constexpr std::size_t kMaxBridgeCommandBytes = 256;
inline constexpr std::size_t kMaxBridgeAnswerBytes = 33'554'432;
inline constexpr std::array<std::string_view, 3> kBridgeResponseFormats{"json", "msgpack", "bytes"};
inline constexpr std::string_view kPluginCommandPrefix = "script_plugin_";
inline constexpr const char* kBridgeTimeoutText = "等待后端命令返回超时或连接中断；已提交的命令不会自动撤销";

// The page's message channel of one run. `send` fails with the framework's text when the
// page can no longer receive.
class BridgeChannel {
 public:
  virtual ~BridgeChannel() = default;
  virtual Status send(const std::string& message_json) = 0;
};

// 32 lower-case hexadecimal digits of a 128-bit number, leading zeros kept.
std::string format_request_id(std::uint64_t high, std::uint64_t low);
// A fresh random request id.
std::string new_request_id();

// The message of one call, compact: {"request_id","command","args","response"} in this order.
std::string bridge_request_json(const std::string& request_id, const std::string& command,
                                const nlohmann::json& args, std::string_view response);

// Checks the script's argument, registers the call in `pending`, sends it on `channel` and
// waits for the answer until `run_deadline`. The entry is gone again when this returns.
Result<nlohmann::json> bridge_invoke(const nlohmann::json& argument, BridgeChannel& channel,
                                     PendingRequests& pending, std::chrono::steady_clock::time_point run_deadline);

// The host interface's bridge over one run's channel and the shared pending map.
class ChannelCommandBridge final : public CommandBridge {
 public:
  ChannelCommandBridge(std::shared_ptr<BridgeChannel> channel, std::shared_ptr<PendingRequests> pending)
      : channel_(std::move(channel)), pending_(std::move(pending)) {}
  Result<nlohmann::json> invoke(const nlohmann::json& argument,
                                std::chrono::steady_clock::time_point run_deadline) override {
    return bridge_invoke(argument, *channel_, *pending_, run_deadline);
  }

 private:
  std::shared_ptr<BridgeChannel> channel_;
  std::shared_ptr<PendingRequests> pending_;
};

// The body of script_plugin_reply (after the window check): hands the page's answer to the
// call waiting for `request_id`. An unknown, answered or timed-out id is dropped quietly.
void deliver_bridge_reply(PendingRequests& pending, const std::string& request_id,
                          const std::optional<nlohmann::json>& value, const std::optional<std::string>& error);

}  // namespace zentho::scripts
