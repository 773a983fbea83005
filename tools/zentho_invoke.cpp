// zentho-invoke [--label L] [--linger S] NAME [JSON]
// Runs one named command through the real dispatcher as the window labelled L would.
// The reply goes to standard output (a byte reply decoded from MessagePack to JSON), an error
// text to standard error with exit status 1; events go to standard error, one JSON line each.

#include "app/app_states.h"
#include "app/dispatcher.h"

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

 private:
  void write(const std::string& event, const nlohmann::json& payload) {
    nlohmann::json line = {{"event", event}, {"payload", payload}};
    std::lock_guard lock(mu_);
    std::cerr << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    std::cerr.flush();
  }
  std::mutex mu_;
};

int usage() {
  std::cerr << "usage: zentho-invoke [--label L] [--linger S] NAME [JSON]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string label = "main";
  double linger = 0;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--label" && i + 1 < argc) {
      label = argv[++i];
    } else if (a == "--linger" && i + 1 < argc) {
      linger = std::stod(argv[++i]);
    } else {
      rest.push_back(a);
    }
  }
  if (rest.empty() || rest.size() > 2) return usage();
  std::string text;
  if (rest.size() == 2) {
    text = rest[1];
  } else {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  }
  nlohmann::json payload = nlohmann::json::object();
  if (!text.empty()) {
    try {
      payload = nlohmann::json::parse(text);
    } catch (const std::exception& e) {
      std::cerr << "argument is not JSON: " << e.what() << '\n';
      return 2;
    }
  }

  // Log records go to standard error: standard output carries only the reply.
  spdlog::set_default_logger(spdlog::stderr_color_mt("zentho-invoke"));

  StderrEvents events;
  TaskRuntime runtime;
  AppHandle app;
  app.runtime = &runtime;
  app.events = &events;
  app.exit_app = [](int code) { std::exit(code); };
  setup_invoke_states(app);
  Dispatcher dispatcher(app, build_command_table());

  std::promise<Reply> promise;
  auto future = promise.get_future();
  dispatcher.handle({rest[0], payload, label, [&promise](Reply r) { promise.set_value(std::move(r)); }});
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
