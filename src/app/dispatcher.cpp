/*
 * Takes one command call from a webview, finds its registered body and carries the reply back. A
 * call enters at handle, passes the download-window guard, is looked up in the table, and runs in
 * place or as a runtime task. The body reads its arguments through an ArgReader that borrows the
 * call's payload, and its exceptions become error replies. The booleans passed back mean that the
 * call was taken on, so handle adds the not-found reply just when they are false.
 */
#include "app/dispatcher.h"

#include "common/regular_file.h"
#include "records/json_wording.h"

#include <exception>

namespace zentho::app {

Reply Reply::ok(Json value) {
  Reply r;
  r.kind = Kind::Json;
  r.json = std::move(value);
  return r;
}

Reply Reply::binary(Bytes data) {
  Reply r;
  r.kind = Kind::Bytes;
  r.bytes = std::move(data);
  return r;
}

Reply Reply::fail(std::string text) {
  Reply r;
  r.kind = Kind::Error;
  r.error = std::move(text);
  return r;
}

Reply Reply::deferred() {
  Reply r;
  r.kind = Kind::Deferred;
  return r;
}

// Dumps first and parses that text back: json holds the same data, while json_text keeps the key
// order that Json would lose by sorting. The replace handler swaps invalid UTF-8 for U+FFFD
// instead of throwing.
Reply Reply::ok_ordered(const nlohmann::ordered_json& value) {
  Reply r;
  r.kind = Kind::Json;
  r.json_text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  r.json = Json::parse(r.json_text);
  return r;
}

std::string Reply::json_dump() const {
  if (!json_text.empty()) return json_text;
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// ---- JSON mismatch wording ----

std::string describe_json_value(const Json& v) { return records::describe_json_value(v); }

std::string invalid_type(const Json& v, std::string_view expected) {
  return records::json_invalid_type(v, expected);
}

std::string invalid_value(const Json& v, std::string_view expected) {
  return records::json_invalid_value(v, expected);
}

// ---- ArgReader ----

bool is_path_key(std::string_view key) {
  if (key == "path" || key == "paths" || key == "files" || key == "folders" || key == "scopes") return true;
  return key.ends_with("Path") || key.ends_with("Paths") || key.ends_with("Dir");
}

// Walks the value depth first with a flag that tells whether a path key lies above. The flag is
// inherited: under the key outDir, both strings of ["a", {"x": "b"}] count, although x is no path
// key.
std::optional<std::string> nul_in_path_value(std::string_view key, const Json& value) {
  // An explicit stack: argument values may nest as deep as the JSON reader lets them.
  std::vector<std::pair<const Json*, bool>> todo{{&value, is_path_key(key)}};
  while (!todo.empty()) {
    auto [v, path] = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      const auto& text = v->get_ref<const std::string&>();
      if (path && text.find('\0') != std::string::npos) return path_nul_refusal(text);
    } else if (v->is_array()) {
      // Pushed in reverse, the elements are popped in their own order, so the first offending text
      // is the one reported.
      for (auto it = v->rbegin(); it != v->rend(); ++it)
        if (it->is_structured() || (path && it->is_string())) todo.emplace_back(&*it, path);
    } else if (v->is_object()) {
      for (auto it = v->rbegin(); it != v->rend(); ++it) todo.emplace_back(&*it, path || is_path_key(it.key()));
    }
  }
  return std::nullopt;
}

ArgReader::ArgReader(std::string command, const Payload& payload, const StateRegistry& states,
                     const std::vector<JsonDuplicateKey>* duplicate_keys)
    : command_(std::move(command)), payload_(payload), states_(states), duplicate_keys_(duplicate_keys) {}

std::optional<std::string> ArgReader::repeated_key(std::string_view key, bool nested) const {
  if (!duplicate_keys_) return std::nullopt;
  for (const auto& d : *duplicate_keys_) {
    // An empty path means the repeat is among the payload's own keys; otherwise the first path
    // element names the argument around it. With {"opts": {"x": 1, "x": 2}}, reading opts with
    // nested true is refused, and the text names x.
    if (d.path.empty() ? d.key == key : (nested && d.path.front() == key)) return duplicate_field_text(d.key);
  }
  return std::nullopt;
}

// Null has three causes: a bytes payload, a payload that is no object, or an absent key; *bytes
// singles out the first. A key holding JSON null still gives a pointer, which is valid only while
// the payload lives.
const Json* ArgReader::lookup(std::string_view key, bool* bytes) const {
  *bytes = false;
  if (std::holds_alternative<Bytes>(payload_)) {
    *bytes = true;
    return nullptr;
  }
  const Json& j = std::get<Json>(payload_);
  if (!j.is_object()) return nullptr;  // a payload that is not an object has no keys
  auto it = j.find(std::string(key));
  if (it == j.end()) return nullptr;
  return &*it;
}

std::string ArgReader::missing_key(std::string_view key) const {
  return bad_value(key, "command " + command_ + " missing required key " + std::string(key));
}

std::string ArgReader::bad_value(std::string_view key, const std::string& why) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + why;
}

std::string ArgReader::bytes_payload(std::string_view key) const {
  return bad_value(key, "command " + command_ + " expected a value for key " + std::string(key) +
                            " but the IPC call used a bytes payload");
}

std::string ArgReader::missing_state(std::string_view param) const {
  return "state not managed for field `" + std::string(param) + "` on command `" + command_ +
         "`. You must call `.manage()` before using this command";
}

// ---- CommandTable ----

void CommandTable::add(CommandSpec spec) {
  auto& group = by_length_[spec.name.size()];
  for (auto& s : group) {
    if (s.name == spec.name) {
      s = std::move(spec);
      return;
    }
  }
  group.push_back(std::move(spec));
}

// The pointer refers to a row stored in the table, and a later add may overwrite or move that row.
// Spawned tasks hold such pointers, so the table must not change once dispatching has begun.
const CommandSpec* CommandTable::find(std::string_view name) const {
  auto it = by_length_.find(name.size());
  if (it == by_length_.end()) return nullptr;
  for (const auto& s : it->second)
    if (s.name == name) return &s;
  return nullptr;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [len, group] : by_length_)
    for (const auto& s : group) out.push_back(s.name);
  return out;
}

// ---- Dispatcher ----

namespace {

Reply guarded(const std::function<Reply()>& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return Reply::fail(e.what());
  } catch (...) {
    return Reply::fail("unknown error");
  }
}

// Runs the body and answers, unless the body has deferred its answer.
void run_body(const CommandSpec& spec, AppHandle& app, const CommandCall& call) {
  const Payload& payload = call.payload;
  const std::string& label = call.label;
  const ReplyHandle& reply = call.reply;
  // args and ctx only borrow from spec, app and call, so a body that answers later must not keep
  // references to them.
  ArgReader args(spec.name, payload, app.states, &call.duplicate_keys);
  CommandContext ctx{args, app, label, reply};
  Reply r = guarded([&] { return spec.body(ctx); });
  if (r.kind != Reply::Kind::Deferred) reply(std::move(r));
}

}  // namespace

// With a runtime, the pool task answers and the Deferred result keeps run_body silent; without
// one, the body runs here and run_body sends its reply. Either way the call is answered once.
Reply run_blocking(CommandContext& ctx, std::function<Reply()> body) {
  if (!ctx.app.runtime) return guarded(body);
  ctx.app.runtime->spawn_blocking(
      [reply = ctx.reply, body = std::move(body)] { reply(guarded(body)); });
  return Reply::deferred();
}

Dispatcher::Dispatcher(AppHandle& app, CommandTable table) : app_(app), table_(std::move(table)) {}

bool Dispatcher::dispatch_command(CommandCall call) {
  const CommandSpec* spec = table_.find(call.name);
  if (!spec) return false;
  if (spec->mode == Mode::Main || app_.runtime == nullptr) {
    run_body(*spec, app_, call);
    return true;
  }
  // The table outlives every task: it lives as long as the dispatcher, which lives as long
  // as the process.
  app_.runtime->spawn([this, spec, call = std::move(call)]() mutable { run_body(*spec, app_, call); });
  return true;
}

void reject_download_window_invoke(const ReplyHandle& reply) {
  reply(Reply::fail(std::string(kDownloadWindowRefusal)));
}

bool Dispatcher::guard_download_window_invoke(CommandCall call) {
  if (call.label.size() >= kDownloadWindowPrefix.size() &&
      call.label.compare(0, kDownloadWindowPrefix.size(), kDownloadWindowPrefix) == 0) {
    reject_download_window_invoke(call.reply);
    // True although no command ran: the refusal is already the answer, and false would make handle
    // send a second one.
    return true;
  }
  return dispatch_command(std::move(call));
}

std::string command_not_found(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

void Dispatcher::handle(CommandCall call) {
  // Both are copied before the move, because the not-found answer needs them after call has been
  // given away.
  ReplyHandle reply = call.reply;
  std::string name = call.name;
  if (!guard_download_window_invoke(std::move(call))) reply(Reply::fail(command_not_found(name)));
}

}  // namespace zentho::app
