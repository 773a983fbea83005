// Commands of the script plug-ins: the list, a run, the on/off switch and the page's answers
// to a running script's bridged command calls.
#include "app/app_states.h"
#include "app/commands.h"
#include "config/app_context.h"
#include "scripts/command_bridge.h"
#include "scripts/plugin_catalog.h"
#include "scripts/plugin_commands.h"
#include "scripts/plugin_switches.h"
#include "scripts/script_run.h"

#include <atomic>
#include <cstdint>
#include <limits>

namespace zentho::app {

namespace {

using scripts::PluginState;

// The text a page passes as `bridge`: the message channel it created for this call.
constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// Accepts the prefix at the very start followed by 1 to 20 decimal digits, which is room for the
// largest 64-bit number. "__CHANNEL__:7" passes; "__CHANNEL__:" and "__CHANNEL__:-1" do not. The
// value itself is not range-checked. The whole text later serves as an event name.
bool is_channel_text(std::string_view text) {
  if (text.rfind(kChannelPrefix, 0) != 0) return false;
  auto digits = text.substr(kChannelPrefix.size());
  if (digits.empty() || digits.size() > 20) return false;
  return std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// The program's version in semantic-version form.
std::string app_version_text() {
  // If the constant does not parse as a semantic version, its raw text is used, so callers get a
  // version string either way.
  auto v = config::SemVer::parse(config::kVersion);
  return v ? v->to_string() : std::string(config::kVersion);
}

// A page's channel: each message is evaluated in the calling window as the event named by the
// channel, which the page's channel object listens to.
class EventChannel final : public scripts::BridgeChannel {
 public:
  // The label and channel name are owned copies, but the sink is a raw pointer that must outlive
  // the channel, which a running script's task keeps alive.
  EventChannel(EventSink* events, std::string label, std::string channel)
      : events_(events), label_(std::move(label)), channel_(std::move(channel)) {}
  Status send(const std::string& message_json) override {
    // A missing sink is reported here, at the first message, and not when the channel is opened.
    if (!events_) return Err{"消息通道不可用"};
    // Parsing into ordered JSON keeps the key order of the text. parse throws on malformed input,
    // so message_json must be valid JSON.
    events_->emit_to_ordered(label_, channel_, nlohmann::ordered_json::parse(message_json));
    return ok_status();
  }

 private:
  EventSink* events_;
  std::string label_;
  std::string channel_;
};

// Holds shared pointers, so a task that captures an Env keeps the plug-in state and the paths
// alive after the handler has returned.
struct Env {
  std::shared_ptr<PluginState> state;
  std::shared_ptr<ScriptPluginPaths> paths;
  std::shared_ptr<const scripts::PluginCatalog> catalog() const {
    return scripts::load_plugin_catalog(state->catalog, paths->script_folder);
  }
};

Result<Env> script_env(CommandContext& c) {
  auto state = c.args.state<PluginState>("state");
  if (!state) return std::move(state).take_error();
  auto paths = c.app.states.get<ScriptPluginPaths>();
  // The paths are fetched from the app's states directly, so the missing-state text is built by
  // hand to match the one other state arguments give.
  if (!paths) return Err{c.args.missing_state("paths")};
  return Env{*state, paths};
}

// Opens the channel of a run; zentho-invoke replaces it by its stand-in page.
struct ScriptChannelOpener {
  std::function<std::shared_ptr<scripts::BridgeChannel>(const std::string& label, const std::string& channel)> open;
};

std::shared_ptr<scripts::BridgeChannel> open_channel(CommandContext& c, const std::string& channel) {
  // A managed ScriptChannelOpener takes precedence over the event channel. The lookup happens on
  // each run, so the opener has to be managed before the first run that needs it.
  if (auto opener = c.app.states.get<ScriptChannelOpener>()) return opener->open(c.label, channel);
  return std::make_shared<EventChannel>(c.app.events, c.label, channel);
}

Reply plugin_list(CommandContext& c) {
  // The window check comes before the states are looked up, so a call from another window is
  // refused without touching the catalogue.
  if (auto main = scripts::require_main_window(c.label); !main) return Reply::fail(main.error());
  ZENTHO_ARG(env, script_env(c));
  return run_blocking(c, [env] {
    // The temporary pointer from catalog() lives until the end of this full expression, so the
    // catalogue cannot vanish while the list is built.
    auto list = scripts::list_plugins(*env.catalog(), env.paths->store_file, app_version_text());
    return list ? Reply::ok_ordered(*list) : Reply::fail(list.error());
  });
}

// The plug-in manager's 重新加载: the folder is scanned again and the new list answered.
Reply plugin_reload(CommandContext& c) {
  if (auto main = scripts::require_main_window(c.label); !main) return Reply::fail(main.error());
  ZENTHO_ARG(env, script_env(c));
  return run_blocking(c, [env] {
    // The list is made from the catalogue this call returned and not through env.catalog(), so the
    // answer matches this very scan.
    auto catalog = scripts::reload_plugin_catalog(env.state->catalog, env.paths->script_folder);
    auto list = scripts::list_plugins(*catalog, env.paths->store_file, app_version_text());
    return list ? Reply::ok_ordered(*list) : Reply::fail(list.error());
  });
}

Reply plugin_run(CommandContext& c) {
  ZENTHO_ARG(id, c.args.required<std::string>("id"));
  ZENTHO_ARG(game, c.args.optional<Json>("game"));
  ZENTHO_ARG(selection, c.args.optional<std::vector<std::string>>("selection"));
  ZENTHO_ARG(bridge, c.args.required<std::string>("bridge"));
  if (!is_channel_text(bridge)) return Reply::fail(c.args.bad_value("bridge", "expected a message channel"));
  if (auto main = scripts::require_main_window(c.label); !main) return Reply::fail(main.error());
  ZENTHO_ARG(env, script_env(c));
  // Opened here because it needs c; the task then shares ownership of the channel.
  auto channel = open_channel(c, bridge);
  Clipboard* clipboard = c.app.clipboard;
  scripts::PluginRunRequest request{std::move(id), std::move(game), std::move(selection)};
  // mutable lets the request be moved out of the capture, so the lambda is good for one call only.
  return run_blocking(c, [env, channel, clipboard, request = std::move(request)]() mutable {
    auto inputs = scripts::prepare_plugin_run(*env.state, *env.catalog(), env.paths->store_file, app_version_text(),
                                              std::move(request));
    if (!inputs) return Reply::fail(inputs.error());
    // The clipboard and the bridge are not part of the request, so they are put in after the
    // preparation. Both must be set before run_script takes the inputs by move.
    inputs->host.clipboard = clipboard;
    // The bridge sends calls out through the channel and shares the state's pending object.
    // script_plugin_reply hands answers to that same object, which is how they get back to the
    // waiting script.
    inputs->host.bridge = std::make_shared<scripts::ChannelCommandBridge>(channel, env.state->pending);
    try {
      auto result = scripts::run_script(std::move(*inputs));
      if (!result) return Reply::fail(result.error());
      // The result is serialized to text and parsed again as ordered JSON, which keeps the key
      // order of the serializer. An exception from either step becomes a failed reply as well.
      return Reply::ok_ordered(nlohmann::ordered_json::parse(scripts::serialize_plugin_result(*result)));
    } catch (const std::exception& e) {
      return Reply::fail(std::string("脚本执行任务失败：") + e.what());
    }
  });
}

Reply plugin_enable(CommandContext& c) {
  ZENTHO_ARG(id, c.args.required<std::string>("id"));
  ZENTHO_ARG(enabled, c.args.required<bool>("enabled"));
  if (auto main = scripts::require_main_window(c.label); !main) return Reply::fail(main.error());
  ZENTHO_ARG(env, script_env(c));
  return run_blocking(c, [env, id, enabled] {
    auto done = scripts::set_plugin_enabled(env.paths->store_file, *env.catalog(), id, enabled);
    return done ? Reply::ok() : Reply::fail(done.error());
  });
}

// Other half of a bridged call: passes the page's value or error to the shared pending object. It
// needs no paths and so takes only the plug-in state. It does not check itself that value and
// error exclude each other.
Reply plugin_reply(CommandContext& c) {
  ZENTHO_ARG(request_id, c.args.required<std::string>("requestId"));
  ZENTHO_ARG(value, c.args.optional<Json>("value"));
  ZENTHO_ARG(error, c.args.optional<std::string>("error"));
  if (auto main = scripts::require_main_window(c.label); !main) return Reply::fail(main.error());
  ZENTHO_ARG(state, c.args.state<PluginState>("state"));
  scripts::deliver_bridge_reply(*state->pending, request_id, value, error);
  return Reply::ok();
}

// ---- zentho-invoke's stand-in for the page of a run ---------------------------------------

constexpr std::int64_t kMaxSafeInteger = 9'007'199'254'740'991;

// Integers beyond what a page's numbers hold exactly become their decimal text; byte strings
// become lists of byte values.
Json page_value(Json v) {
  if (v.is_object() || v.is_array()) {
    // Works from the inside out, replacing each element in place. Iterating an object visits its
    // values, so the keys stay as they are.
    for (auto& item : v) item = page_value(std::move(item));
  } else if (v.is_binary()) {
    Json list = Json::array();
    for (auto b : v.get_binary()) list.push_back(b);
    return list;
  } else if (v.is_number_unsigned()) {
    // Unsigned numbers must be tested first, because is_number_integer is also true for them and
    // reading a very large one as signed would turn it negative. 9007199254740991 stays a number;
    // 9007199254740992 becomes text.
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(kMaxSafeInteger)) return std::to_string(v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n > kMaxSafeInteger || n < -kMaxSafeInteger) return std::to_string(n);
  }
  return v;
}

// The page's packing of a command's answer for the requested form.
Result<Json> pack_answer(const Reply& reply, const std::string& response) {
  // Stays empty when the answer counts as plain JSON; the branches below depend on that.
  std::optional<Bytes> bytes;
  if (reply.kind == Reply::Kind::Bytes) {
    bytes = reply.bytes;
  } else if (response != "json" && reply.json.is_array()) {
    // Outside the json form, an array counts as bytes only if each item is an integer from 0 to
    // 255. [0, 255] qualifies. [1, 256] stops at the second item, leaving one byte for two items,
    // so the size test rejects it. An empty array passes as zero bytes.
    Bytes list;
    for (const auto& item : reply.json) {
      if (!item.is_number_integer() || item.get<std::int64_t>() < 0 || item.get<std::int64_t>() > 255) break;
      list.push_back(static_cast<std::uint8_t>(item.get<int>()));
    }
    if (list.size() == reply.json.size()) bytes = std::move(list);
  }
  Json value;
  if (bytes) {
    if (response == "json") return Err{R"(该命令返回二进制，请指定 {response: "msgpack"} 或 {response: "bytes"})"};
    if (response == "msgpack") {
      try {
        value = Json::from_msgpack(*bytes);
      } catch (const std::exception& e) {
        return Err{e.what()};
      }
    } else {
      // Reached for any form other than json and msgpack; the bytes are not decoded.
      value = Json(*bytes);
    }
  } else {
    if (response != "json") return Err{"该命令未返回二进制，请使用默认的 JSON 响应方式"};
    value = reply.json;
  }
  // Converted before the size check, so the limit applies to what is delivered: a byte 255 counts
  // as three digits plus a separator.
  value = page_value(std::move(value));
  // The dump serves only to measure the length. The replace handler keeps it from throwing on
  // invalid UTF-8, and the value itself is not altered.
  if (value.dump(-1, ' ', false, Json::error_handler_t::replace).size() > scripts::kMaxBridgeAnswerBytes)
    return Err{"命令返回数据超过 32 MiB，请缩小查询范围或分页读取"};
  return value;
}

// Runs each bridged call through the dispatcher as the main window's page would, and answers
// it with script_plugin_reply.
class InvokePageChannel final : public scripts::BridgeChannel {
 public:
  explicit InvokePageChannel(Dispatcher& dispatcher) : dispatcher_(dispatcher) {}
  Status send(const std::string& message_json) override {
    // The message must carry request_id, response, command and args; the first three are read as
    // strings.
    Json request = Json::parse(message_json);
    std::string id = request["request_id"];
    std::string response = request["response"];
    // The callback captures this pointer and not the channel, so it still works if the channel is
    // gone when the reply arrives. The dispatcher has to outlive both.
    Dispatcher* dispatcher = &dispatcher_;
    dispatcher_.handle({request["command"].get<std::string>(), request["args"], "main",
                        [dispatcher, id, response](Reply reply) {
                          Json args = {{"requestId", id}};
                          if (reply.kind == Reply::Kind::Error) {
                            args["error"] = reply.error;
                          } else if (auto packed = pack_answer(reply, response)) {
                            args["value"] = std::move(*packed);
                          } else {
                            args["error"] = packed.error();
                          }
                          // Each branch above sets either value or error, so a failed command or a
                          // failed packing also answers the waiting script. The label is "main"
                          // because plugin_reply checks for the main window.
                          dispatcher->handle({"script_plugin_reply", std::move(args), "main", [](Reply) {}});
                        }});
    // Says only that the request was handed over; the command's own outcome travels through the
    // callback.
    return ok_status();
  }

 private:
  Dispatcher& dispatcher_;
};

// zentho-invoke's clipboard: kept in memory; every write is also reported as the event
// "clipboard-text" (standard error there).
// zentho-invoke's clipboard: what a command writes is reported as a "clipboard-text" event
// (the tool owns no selection), and read back by later calls; other reads go to the display's
// clipboard when the tool has one.
class InvokeClipboard final : public Clipboard {
 public:
  InvokeClipboard(EventSink* events, Clipboard* display) : events_(events), display_(display) {}
  std::optional<std::string> read_text() override {
    {
      std::lock_guard lock(mu_);
      // Once something has been written, it hides the display's text, even if it was an empty
      // string. The lock ends before the display is asked, so a slow read there does not block
      // writers.
      if (text_) return text_;
    }
    return display_ ? display_->read_text() : std::nullopt;
  }
  bool write_text(const std::string& text) override {
    {
      // Released before the event is sent. std::mutex is not recursive, so a listener that read
      // the clipboard in the same thread would otherwise deadlock.
      std::lock_guard lock(mu_);
      text_ = text;
    }
    if (events_) events_->emit_all("clipboard-text", text);
    return true;
  }
  std::optional<ClipboardPicture> read_picture() override {
    // Pictures come from the display alone; text written earlier does not hide them.
    return display_ ? display_->read_picture() : std::nullopt;
  }

 private:
  EventSink* events_;
  Clipboard* display_;
  std::mutex mu_;
  std::optional<std::string> text_;
};

}  // namespace

// The reply command is the only Main entry and delivers directly, while the other four hand their
// work to run_blocking.
void register_scripts_commands(CommandTable& table) {
  table.add({"script_plugin_list", Mode::Task, plugin_list});
  table.add({"script_plugin_reload", Mode::Task, plugin_reload});
  table.add({"script_plugin_run", Mode::Task, plugin_run});
  table.add({"script_plugin_enable", Mode::Task, plugin_enable});
  table.add({"script_plugin_reply", Mode::Main, plugin_reply});
}

// Redirects script runs to the dispatcher and wraps the app's clipboard. The dispatcher must
// outlive the managed opener, which refers to it. Call this before commands run, since each run
// reads app.clipboard when it starts.
void attach_invoke_script_page(AppHandle& app, Dispatcher& dispatcher) {
  auto opener = std::make_shared<ScriptChannelOpener>();
  opener->open = [&dispatcher](const std::string&, const std::string&) {
    return std::make_shared<InvokePageChannel>(dispatcher);
  };
  app.states.manage(opener);
  // Takes the present clipboard as the display one, so this must precede the assignment below.
  // Being static, it is built on the first call only and lives until exit, which keeps the raw
  // pointers held by tasks valid.
  static InvokeClipboard clipboard(app.events, app.clipboard);
  app.clipboard = &clipboard;
}

}  // namespace zentho::app
