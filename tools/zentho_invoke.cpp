// zentho-invoke [--label L] [--linger S] NAME [JSON]
// zentho-invoke --batch: JSON lines {"cmd": NAME, "args": {...}, "label": L?} on standard
// input, run in order in one process; one JSON line per reply on standard output
// ({"ok": value} or {"error": text}), each printed before the next call starts.
// Runs one named command through the real dispatcher as the window labelled L would.
// The reply goes to standard output (a byte reply decoded from MessagePack to JSON), an error
// text to standard error with exit status 1; events go to standard error, one JSON line each.

#include "app/app_states.h"
#include "app/commands.h"
#include "app/dispatcher.h"
#include "common/json_text.h"
#include "app/index_setup.h"
#include "x11_clipboard.h"

#include <nlohmann/json.hpp>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

using namespace zentho;
using namespace zentho::app;

namespace {

class StderrEvents final : public EventSink {
 public:
  void emit_all(const std::string& event, const nlohmann::json& payload) override {
    write(event, payload);
  }
  void emit_to(const std::string& label, const std::string& event,
               const nlohmann::json& payload) override {
    write(event, payload);
  }
  void emit_to_ordered(const std::string&, const std::string& event,
                       const nlohmann::ordered_json& payload) override {
    emit_all_ordered(event, payload);
  }
  void emit_all_ordered(const std::string& event, const nlohmann::ordered_json& payload) override {
    nlohmann::ordered_json line = {{"event", event}, {"payload", payload}};
    std::lock_guard lock(mu_);
    std::cerr << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    std::cerr.flush();
  }

 private:
  void write(const std::string& event, const nlohmann::json& payload) {
    nlohmann::json line = {{"event", event}, {"payload", payload}};
    std::lock_guard lock(mu_);
    std::cerr << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    std::cerr.flush();
  }
  std::mutex mu_;
};

// One line of JSON; text that is no valid UTF-8 (an echo of a bad input line) as U+FFFD.
std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

void print_error_line(const std::string& text) {
  std::cout << dump({{"error", text}}) << '\n';
  std::cout.flush();
}

// The reply as one line: {"ok": value} or {"error": text}.
std::string batch_line(const Reply& reply) {
  switch (reply.kind) {
    case Reply::Kind::Json:
      return "{\"ok\":" + reply.json_dump() + "}";
    case Reply::Kind::Bytes:
      try {
        return "{\"ok\":" + dump(nlohmann::json::from_msgpack(reply.bytes)) + "}";
      } catch (const std::exception& e) {
        return dump({{"error", std::string("reply is not MessagePack: ") + e.what()}});
      }
    case Reply::Kind::Error:
      return dump({{"error", reply.error}});
    case Reply::Kind::Deferred:
      break;
  }
  return dump({{"error", "no reply"}});
}

int run_batch(AppHandle& app, Dispatcher& dispatcher, const std::string& default_label) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    // As the command channel reads it: depth-limited, repeated keys of the arguments reported.
    std::vector<JsonDuplicateKey> duplicates;
    JsonReadOptions options;
    options.duplicates = &duplicates;
    auto parsed = read_json(line, options);
    if (!parsed) {
      print_error_line("line is not JSON: " + parsed.error());
      continue;
    }
    nlohmann::json call = std::move(parsed).value();
    std::vector<JsonDuplicateKey> arg_duplicates;
    for (auto& d : duplicates) {
      if (d.path.empty() || d.path.front() != "args") continue;
      d.path.erase(d.path.begin());
      arg_duplicates.push_back(std::move(d));
    }
    if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
      print_error_line("line needs a \"cmd\" text");
      continue;
    }
    const std::string name = call["cmd"].get<std::string>();
    // As the single-command form: the index opens before the first command that needs it.
    if (auto index = setup_invoke_index(app, name); !index) {
      print_error_line("初始化索引失败，程序无法继续运行：\n\n" + index.error());
      continue;
    }
    nlohmann::json args = call.contains("args") ? std::move(call["args"]) : nlohmann::json::object();
    std::string label = default_label;
    if (auto it = call.find("label"); it != call.end() && it->is_string()) label = it->get<std::string>();
    std::promise<Reply> promise;
    auto future = promise.get_future();
    dispatcher.handle({name, args, label,
                       [&promise](Reply r) { promise.set_value(std::move(r)); },
                       std::move(arg_duplicates)});
    std::cout << batch_line(future.get()) << '\n';
    std::cout.flush();
  }
  return 0;
}

int usage() {
  std::cerr << "usage: zentho-invoke [--label L] [--linger S] NAME [JSON]\n       zentho-invoke [--label L] --batch  (JSON lines on standard input)\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string label = "main";
  double linger = 0;
  std::vector<std::string> rest;
  bool batch = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--batch") {
      batch = true;
    } else if (a == "--label" && i + 1 < argc) {
      label = argv[++i];
    } else if (a == "--linger" && i + 1 < argc) {
      linger = std::stod(argv[++i]);
    } else {
      rest.push_back(a);
    }
  }
  if (batch) {
    if (!rest.empty()) return usage();
    spdlog::set_default_logger(spdlog::stderr_color_mt("zentho-invoke"));
    StderrEvents events;
    TaskRuntime runtime;
    AppHandle app;
    app.runtime = &runtime;
    app.events = &events;
    app.exit_app = [](int code) { std::exit(code); };
    auto clipboard = tools::open_x11_clipboard();
    app.clipboard = clipboard.get();
    setup_invoke_states(app);
    // With the resource folder given the index opens now; else before the first index command.
    if (auto index = setup_invoke_index(app, ""); !index) {
      std::cerr << "初始化索引失败，程序无法继续运行：\n\n" << index.error() << '\n';
      return 1;
    }
    int status = 0;
    {
      Dispatcher dispatcher(app, build_command_table());
      attach_invoke_script_page(app, dispatcher);
      status = run_batch(app, dispatcher, label);
    }
    std::cout.flush();
    teardown_invoke_states(app);
    runtime.shutdown();
    return status;
  }
  if (rest.empty() || rest.size() > 2) return usage();
  std::string text;
  if (rest.size() == 2) {
    text = rest[1];
  } else {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  nlohmann::json payload = nlohmann::json::object();
  std::vector<JsonDuplicateKey> duplicate_keys;
  if (!text.empty()) {
    // As the command channel reads it: depth-limited, repeated keys reported.
    JsonReadOptions options;
    options.duplicates = &duplicate_keys;
    auto parsed = read_json(text, options);
    if (!parsed) {
      std::cerr << "argument is not JSON: " << parsed.error() << '\n';
      return 2;
    }
    payload = std::move(parsed).value();
  }

  // Log records go to standard error: standard output carries only the reply.
  spdlog::set_default_logger(spdlog::stderr_color_mt("zentho-invoke"));

  StderrEvents events;
  TaskRuntime runtime;
  AppHandle app;
  app.runtime = &runtime;
  app.events = &events;
  app.exit_app = [](int code) { std::exit(code); };
  // The real clipboard whenever a display is there.
  auto clipboard = tools::open_x11_clipboard();
  app.clipboard = clipboard.get();
  setup_invoke_states(app);
  if (auto index = setup_invoke_index(app, rest[0]); !index) {
    std::cerr << "初始化索引失败，程序无法继续运行：\n\n" << index.error() << '\n';
    return 1;
  }
  Dispatcher dispatcher(app, build_command_table());
  attach_invoke_script_page(app, dispatcher);

  std::promise<Reply> promise;
  auto future = promise.get_future();
  dispatcher.handle({rest[0], std::move(payload), label, [&promise](Reply r) { promise.set_value(std::move(r)); },
                     std::move(duplicate_keys)});
  Reply reply = future.get();
  if (linger > 0) std::this_thread::sleep_for(std::chrono::duration<double>(linger));

  int status = 0;
  switch (reply.kind) {
    case Reply::Kind::Json:
      std::cout << reply.json_dump() << '\n';
      break;
    case Reply::Kind::Bytes:
      try {
        std::cout << nlohmann::json::from_msgpack(reply.bytes).dump(
                         -1, ' ', false, nlohmann::json::error_handler_t::replace)
                  << '\n';
      } catch (const std::exception& e) {
        std::cerr << "reply is not MessagePack: " << e.what() << '\n';
        status = 1;
      }
      break;
    case Reply::Kind::Error:
      std::cerr << reply.error << '\n';
      status = 1;
      break;
    case Reply::Kind::Deferred:  // the dispatcher never hands this on; if it did, say so
      std::cerr << "the command answered nothing (deferred reply)\n";
      status = 1;
      break;
  }
  std::cout.flush();
  std::cerr.flush();
  teardown_invoke_states(app);
  runtime.shutdown();
  return status;
}
