/*
 * Relays a script's command call to the page and brings the answer back to the waiting thread.
 * bridge_invoke checks the argument, files a ReplySlot under a fresh id, sends the message and
 * blocks on the slot until the run's deadline. deliver_bridge_reply takes that slot out of the
 * same map and fills it. The slot is filed before the message goes out, so a quick answer finds
 * it. The map's mutex is held neither while sending nor while waiting.
 */
#include "scripts/command_bridge.h"

#include <algorithm>
#include <random>

namespace zentho::scripts {

namespace {

using Json = nlohmann::json;

// Invalid UTF-8 becomes U+FFFD through the replace handler; the default handler would throw
// instead.
std::string compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

std::string format_request_id(std::uint64_t high, std::uint64_t low) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(32, '0');
  // Digit i counts from the low end of each half: high 1 and low 0xab give fifteen zeros, "1",
  // fourteen zeros, "ab".
  for (int i = 0; i < 16; ++i) {
    out[15 - i] = kDigits[(high >> (4 * i)) & 0xF];
    out[31 - i] = kDigits[(low >> (4 * i)) & 0xF];
  }
  return out;
}

std::string new_request_id() {
  // One generator per thread, seeded on its first use, so drawing needs no lock.
  thread_local std::mt19937_64 generator = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  // Drawn in its own statement because the evaluation order of function arguments is unspecified.
  std::uint64_t high = generator();
  return format_request_id(high, generator());
}

std::string bridge_request_json(const std::string& request_id, const std::string& command, const Json& args,
                                std::string_view response) {
  nlohmann::ordered_json message;
  message["request_id"] = request_id;
  message["command"] = command;
  message["args"] = args;  // members in ascending key order
  message["response"] = std::string(response);
  return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<Json> bridge_invoke(const Json& argument, BridgeChannel& channel, PendingRequests& pending,
                           std::chrono::steady_clock::time_point run_deadline) {
  if (!argument.is_object() || !argument.contains("command") || !argument["command"].is_string())
    return Err{"invoke 需要命令名字符串"};
  const auto& command = argument["command"].get_ref<const std::string&>();
  if (command.empty() || command.size() > kMaxBridgeCommandBytes) return Err{"无效的命令名"};
  if (command.compare(0, kPluginCommandPrefix.size(), kPluginCommandPrefix) == 0)
    return Err{"不能从脚本调用脚本管理命令"};
  auto args = argument.find("args");
  if (args == argument.end() || !args->is_object()) return Err{"invoke 参数必须是对象"};
  // Options that are no object, or a response that is no string, leave this default; a string
  // outside the list is refused.
  std::string response = "json";
  if (auto options = argument.find("options"); options != argument.end() && options->is_object()) {
    if (auto r = options->find("response"); r != options->end() && r->is_string()) response = r->get<std::string>();
  }
  if (std::find(kBridgeResponseFormats.begin(), kBridgeResponseFormats.end(), response) ==
      kBridgeResponseFormats.end())
    return Err{"response 只支持 json、msgpack 或 bytes"};

  const std::string id = new_request_id();
  const std::string message = bridge_request_json(id, command, *args, response);
  auto slot = std::make_shared<ReplySlot>();
  {
    std::lock_guard lock(pending.mutex);
    pending.slots[id] = slot;  // an older slot under the same id is dropped
  }
  // Stands when the wait ends without a reply.
  Result<Json> result = Err{kBridgeTimeoutText};
  if (auto sent = channel.send(message); !sent) {
    result = Err{"发送命令请求失败：" + sent.error()};
  } else if (auto reply = slot->receive_until(run_deadline)) {
    result = std::move(*reply);
  }
  {
    std::lock_guard lock(pending.mutex);
    // The entry may be gone already or belong to another call, so the slot itself is compared
    // before erasing.
    if (auto it = pending.slots.find(id); it != pending.slots.end() && it->second == slot) pending.slots.erase(it);
  }
  slot->close();  // a late answer finds no receiver
  return result;
}

void deliver_bridge_reply(PendingRequests& pending, const std::string& request_id,
                          const std::optional<Json>& value, const std::optional<std::string>& error) {
  // Shared ownership keeps the slot alive even if the waiting call returns before the send below.
  std::shared_ptr<ReplySlot> slot;
  {
    std::lock_guard lock(pending.mutex);
    auto it = pending.slots.find(request_id);
    if (it == pending.slots.end()) return;
    slot = std::move(it->second);
    pending.slots.erase(it);
  }
  BridgeReply reply = Err{""};
  // An error wins over a value; with neither, the answer is JSON null.
  if (error) {
    reply = Err{*error};
  } else {
    Json answer = value.value_or(Json());
    if (compact(answer).size() > kMaxBridgeAnswerBytes) reply = Err{over_length_text("命令返回数据")};
    else reply = std::move(answer);
  }
  (void)slot->send(std::move(reply));  // the waiting call may have gone already
}

}  // namespace zentho::scripts
