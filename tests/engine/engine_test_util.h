#pragma once
// Helpers of the engine tests: a scratch folder with a scripted fake engine, an event
// recorder and waits that always end.

#include "common/host.h"
#include "engine/request.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace zentho::engine::testing {

namespace fs = std::filesystem;

struct Event {
  std::string name;
  nlohmann::json payload;
};

class RecordingSink : public EventSink {
 public:
  void emit_all(const std::string& event, const nlohmann::json& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({event, payload});
    cv_.notify_all();
  }
  void emit_to(const std::string&, const std::string&, const nlohmann::json&) override {}
  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<Event> named(const std::string& name) const {
    std::vector<Event> out;
    for (auto& e : events())
      if (e.name == name) out.push_back(e);
    return out;
  }
  // Waits at most `timeout` for an event of that name.
  bool wait_for(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (auto& e : events_)
        if (e.name == name) return true;
      return false;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// A scratch folder holding scenario files and wrapper scripts of the fake engine.
class FakeEngineDir {
 public:
  FakeEngineDir() {
    std::string tmpl = (fs::temp_directory_path() / "zentho-engine-test-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  ~FakeEngineDir() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }
  fs::path transcript(const std::string& name = "engine") const { return dir_ / (name + ".transcript"); }

  // Writes the scenario (plus a transcript line) and an executable script that runs the fake
  // engine on it; returns the script's path.
  std::string make(const std::string& scenario, const std::string& name = "engine") {
    write_scenario(scenario, name);
    fs::path script = dir_ / (name + ".sh");
#ifndef FAKE_ENGINE
#define FAKE_ENGINE "/nonexistent/fake_uci_engine"
#endif
    std::ofstream(script) << "#!/bin/sh\nexec '" << FAKE_ENGINE << "' '" << (dir_ / (name + ".scn")).string() << "'\n";
    ::chmod(script.c_str(), 0755);
    return script.string();
  }
  void write_scenario(const std::string& scenario, const std::string& name = "engine") {
    std::ofstream(dir_ / (name + ".scn")) << "transcript " << transcript(name).string() << "\n" << scenario << "\n";
  }
  std::vector<std::string> received(const std::string& name = "engine") const {
    std::ifstream in(transcript(name));
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }

 private:
  fs::path dir_;
};

// Polls `cond` every few milliseconds for at most `timeout`.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

inline SendEngine request_for(const std::string& fen, std::string request_id = "r1") {
  SendEngine r;
  r.fen = fen;
  r.request_id = std::move(request_id);
  r.board_id = "chess_0";
  return r;
}

}  // namespace zentho::engine::testing
