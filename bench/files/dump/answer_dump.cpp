// Writes, for every record file below a folder, what the program answers and writes for it:
// the parse_file_content answer (MessagePack, or the error text), each game's JSON form and
// the bytes of every writer (zt, xqf, pgn, dxq) for each game the file holds. The move ids are
// drawn from a generator seeded the same way for every file, so two builds that read and write
// alike leave folders that `cmp -r`/`diff -r` finds equal.
//
//   answer_dump <fixtures folder> <output folder>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <map>

#include "files/load_games.h"
#include "files/save_game.h"
#include "records/chess_info.h"
#include "records/file_cbl.h"
#include "records/move_id.h"

namespace fs = std::filesystem;
using namespace zentho;

namespace {

void put(const fs::path& file, const void* data, std::size_t size) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}
void put(const fs::path& file, const std::string& text) { put(file, text.data(), text.size()); }

void reseed() { records::thread_move_id_rng().seed(20261228); }

// The moves' ids replaced by their places ("#0", "#1", …), in the ids and in the continuations:
// readers that draw ids from a clock-seeded generator then give the same text every run.
records::ChessInfo canonical_ids(records::ChessInfo g) {
  std::map<std::string, std::string> place;
  for (std::size_t i = 0; i < g.moves.size(); ++i) place.emplace(g.moves[i].id, "#" + std::to_string(i));
  auto as = [&](const std::string& id) { auto it = place.find(id); return it == place.end() ? "?" + id : it->second; };
  for (auto& m : g.moves) {
    m.id = as(m.id);
    if (!m.next) continue;
    if (auto* one = std::get_if<std::string>(&*m.next)) *one = as(*one);
    else for (auto& id : std::get<std::vector<std::string>>(*m.next)) id = as(id);
  }
  return g;
}

// The answer (a list of games in the positional form) with the moves' ids replaced likewise.
std::string canonical_answer(const records::Bytes& answer) {
  nlohmann::json games = nlohmann::json::from_msgpack(answer);
  for (auto& g : games) {
    std::map<std::string, std::string> place;
    auto& moves = g.at(1);
    for (std::size_t i = 0; i < moves.size(); ++i) place.emplace(moves[i].at(0).get<std::string>(), "#" + std::to_string(i));
    auto as = [&](const nlohmann::json& id) { auto it = place.find(id.get<std::string>()); return it == place.end() ? "?" + id.get<std::string>() : it->second; };
    for (auto& m : moves) {
      m.at(0) = as(m.at(0));
      auto& next = m.at(7);
      if (next.is_string()) next = as(next);
      else if (next.is_array()) for (auto& id : next) id = as(id);
    }
  }
  return games.dump();
}

std::size_t dump_games(const std::vector<records::ChessInfo>& games, const fs::path& base) {
  std::size_t written = 0;
  for (std::size_t g = 0; g < games.size(); ++g) {
    const std::string stem = base.string() + ".game" + std::to_string(g);
    put(stem + ".json", records::chess_info_to_json(canonical_ids(games[g])).dump());
    ++written;
    for (const char* ext : {"zt", "xqf", "pgn", "dxq"}) {
      auto bytes = files::game_file_bytes(games[g], ext);
      if (bytes)
        put(stem + "." + ext, bytes->data(), bytes->size());
      else
        put(stem + "." + ext + ".error", bytes.error());
      ++written;
    }
  }
  return written;
}

std::size_t dump_answer(const std::string& path, const fs::path& base) {
  reseed();
  auto answer = files::parse_file_content({path});
  reseed();
  auto again = files::parse_file_content({path});
  if (answer) {
    // The bytes themselves where the ids follow the seed, else a note saying they do not.
    if (again && *again == *answer)
      put(base.string() + ".answer", answer->data(), answer->size());
    else
      put(base.string() + ".answer.random-ids", "");
    put(base.string() + ".answer.json", canonical_answer(*answer));
    return 2;
  } else
    put(base.string() + ".answer.error", answer.error());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: answer_dump <fixtures folder> <output folder>\n");
    return 2;
  }
  const fs::path in(argv[1]), out(argv[2]);
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(in))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::size_t inputs = 0, outputs = 0;
  for (const fs::path& f : files) {
    const fs::path base = out / fs::relative(f, in);
    ++inputs;
    outputs += dump_answer(f.string(), base);
    reseed();
    if (auto games = files::load_games_of_file(f)) outputs += dump_games(*games, base);
    // The games inside a CBL library, each opened by its entry path as the library view does.
    if (f.extension() == ".cbl" || f.extension() == ".CBL") {
      if (auto lib = records::open_cbl_library(f)) {
        const auto names = records::cbl_entry_names(*lib);
        for (std::size_t i = 0; i < names.size(); ++i) {
          const std::string entry = f.string() + "\\" + names[i] + ".cbr";
          const fs::path ebase = base.string() + ".entry" + std::to_string(i);
          outputs += dump_answer(entry, ebase);
          reseed();
          if (auto games = files::load_games_from_paths({entry}, false)) outputs += dump_games(*games, ebase);
        }
      }
    }
  }
  std::printf("%zu input files, %zu outputs written\n", inputs, outputs);
  return 0;
}
