/*
 * Gives a test an index over a folder made for it: the test writes record files below `records`,
 * starts the index, then reads its counts, stored paths and marker files, or the events caught by
 * the sink. The write helpers create missing parent folders and use the program's own encoders.
 * The readers behind the counts exist only after a successful start. Inside the void helpers a
 * failed ASSERT leaves just the helper, so the calling test goes on.
 */
#pragma once
// A resource folder of its own per test, record trees written by our own writers, the index
// opened on it and the events it sends.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>

#include "common/host.h"
#include "files/file_ztl.h"
#include "index/game_index_state.h"
#include "records/file_pgn.h"
#include "records/file_xqf.h"
#include "records/file_zt.h"
#include "support/game_gen.h"
#include "support/test_files.h"

namespace zentho::testing {

namespace fs = std::filesystem;

class RecordingSink final : public EventSink {
 public:
  void emit_all(const std::string& event, const nlohmann::json& payload) override {
    std::lock_guard lock(mu);
    events.emplace_back(event, payload);
  }
  void emit_to(const std::string&, const std::string&, const nlohmann::json&) override {}
  // Ordered payloads are kept as the JSON text a page receives as well.
  void emit_all_ordered(const std::string& event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mu);
    // The conversion to plain json sorts the keys, so the order a page sees survives only in the
    // text kept in `texts`.
    events.emplace_back(event, nlohmann::json(payload));
    texts.emplace_back(event, payload.dump());
  }
  // Copies the payloads out under the lock, so a test can look at them while another thread still
  // emits. The event name is tested first because value() throws on a payload that is not an
  // object.
  std::vector<nlohmann::json> of_kind(const std::string& kind) {
    std::lock_guard lock(mu);
    std::vector<nlohmann::json> out;
    for (auto& [e, p] : events)
      if (e == "app_event" && p.value("kind", "") == kind) out.push_back(p);
    return out;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  std::vector<std::pair<std::string, std::string>> texts;
};

inline records::ChessInfo small_game(std::size_t serial, int plies = 12) {
  // The seed comes from the serial alone, so the same serial gives the same seed in each run.
  std::mt19937 rng(static_cast<unsigned>(serial * 7919 + 1));
  GenOptions o;
  o.plies = plies;
  o.variations = 1;
  o.variation_plies = 3;
  auto g = random_game(rng, o, serial);
  return g;
}

inline void write_bytes(const fs::path& p, const std::vector<std::uint8_t>& b) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
inline void write_text(const fs::path& p, const std::string& t) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << t;
}

inline void write_zt(const fs::path& p, const records::ChessInfo& g) {
  write_bytes(p, records::encode_zt_bytes(records::chess_info_to_zt(g)));
}
inline void write_xqf(const fs::path& p, const records::ChessInfo& g) {
  auto b = records::chess_info_to_xqf_bytes(g);
  ASSERT_TRUE(b.ok()) << b.error();
  write_bytes(p, *b);
}
inline void write_pgn(const fs::path& p, const records::ChessInfo& g) {
  auto t = records::write_pgn_text(g);
  ASSERT_TRUE(t.ok()) << t.error();
  write_text(p, *t);
}
// A library of games titled by `titles` (a title may hold characters the writers refuse).
inline void write_ztl(const fs::path& p, const std::vector<std::string>& titles) {
  fs::create_directories(p.parent_path());
  files::ZtlLibrary lib;
  lib.info.name = p.stem().string();
  for (std::size_t i = 0; i < titles.size(); ++i) {
    auto g = small_game(1000 + i, 6);
    // The push sees a plain title; the wanted one is set on the stored entry afterwards, so a
    // title such as "a.b" does not have to pass through it.
    g.title = "x";
    auto st = files::ztl_push_game(lib, records::chess_info_to_zt(g));
    ASSERT_TRUE(st.ok()) << st.error();
    lib.entries.back().title = titles[i];
  }
  auto st = files::write_ztl_file(lib, p);
  ASSERT_TRUE(st.ok()) << st.error();
}

struct IndexEnv {
  fs::path resources;  // the folder holding "resources"
  fs::path records;    // resources/棋谱
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  index::GameIndexPtr state;

  explicit IndexEnv(const std::string& name) {
    resources = fresh_test_dir("index-test", name);
    records = resources / "resources" / "棋谱";
    fs::create_directories(records);
  }
  ~IndexEnv() {
    // The index is let go before its folder is deleted; the error code keeps a failed delete from
    // throwing out of a destructor.
    state.reset();
    std::error_code ec;
    fs::remove_all(resources, ec);
  }
  Result<index::GameIndexPtr> open() {
    index::IndexStartOptions o;
    o.resource_dir = resources;
    o.app = sink;
    // 60000 ms is a minute, so a test that ends sooner is over before the delay runs out.
    o.warm_up_delay_ms = 60000;
    return index::init_game_index(std::move(o));
  }
  void start() {
    auto s = open();
    ASSERT_TRUE(s.ok()) << s.error();
    state = *s;
  }
  fs::path index_root() const { return resources / "resources" / "棋谱库" / "search_index"; }
  bool marker(const char* name) const { return fs::exists(index_root() / name); }
  std::uint64_t games() { return *state->games_reader->document_count(); }
  std::uint64_t positions() { return *state->fens_reader->document_count(); }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    (void)state->games_reader->for_each_document([&](std::uint64_t, const std::string& r) {
      out.push_back(r);
      return true;
    });
    // Sorted, so that a test can compare with a fixed list whatever the document order.
    std::sort(out.begin(), out.end());
    return out;
  }
};

}  // namespace zentho::testing
