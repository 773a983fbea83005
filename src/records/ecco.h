#pragma once
// Opening codes (ECCO): the optional outside opening-code library, loaded at run time from a
// shared object beside the program, and what the game records do with it.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "records/chess_info.h"

namespace zentho::records {

// The loaded library; lives for the whole process once loaded, never unloaded.
struct EccoLibrary {
  using VersionFn = const char* (*)();
  using InitFn = void (*)(int);
  using IndexFn = unsigned (*)(const char*);
  using NameFn = const char* (*)(unsigned);

  VersionFn version = nullptr;
  IndexFn index = nullptr;
  NameFn opening = nullptr;
  NameFn variation = nullptr;
  void* handle = nullptr;
  std::string path;
  std::mutex lock;  // serialises index / opening / variation
};

// The library of this process, searched once on first use below the executable's folder
// (resources/ecco, resources, ecco, the folder itself; libecco64.so, then libecco.so).
EccoLibrary* ecco_library();
// One search below `base` without touching the process-wide state (the first candidate that
// loads with all five exports; EccoInitOpenVar is called once on it). Used by ecco_library.
std::unique_ptr<EccoLibrary> load_ecco_library_from(const std::filesystem::path& base);
// Candidate paths below `base`, in search order.
std::vector<std::filesystem::path> ecco_library_candidates(const std::filesystem::path& base);

struct EccoNames {
  std::string opening;
  std::string variation;
};
struct EccoClass {
  std::string code;
  std::string opening;
  std::string variation;
};

// Names of the code found in the text; nothing without a code, a library or a known code.
std::optional<EccoNames> lookup_ecco_code(std::string_view text);
std::optional<EccoNames> lookup_ecco_code(EccoLibrary* lib, std::string_view text);
// The code of a game's opening from its main line (standard start, red to move only).
std::optional<EccoClass> classify_opening(const std::vector<Move>& moves);
std::optional<EccoClass> classify_opening(EccoLibrary* lib, const std::vector<Move>& moves);
// The main line's move-code text (at most 60 codes), as passed to the library.
std::string opening_move_codes(const std::vector<Move>& moves);
// Normalises a present code, or derives one when `ecco` is blank.
void fill_ecco(ChessInfo& info);
void fill_ecco(EccoLibrary* lib, ChessInfo& info);
// The next move with id "root" at or after `pos` (pos moves past it); nothing when none.
const Move* next_root_move(const std::vector<Move>& moves, std::size_t& pos);
// "x,y" -> Board square (9 - y) * 9 + x.
std::optional<int> xy_to_square(std::string_view text);
// Library text: UTF-8, else by byte-order mark, else GBK; null gives "".
std::string decode_c_text(const char* text);

// Body of the ecco_lookup command: {available, version, code, opening, variation}.
Result<nlohmann::ordered_json> ecco_lookup(const std::optional<std::string>& code);
Result<nlohmann::ordered_json> ecco_lookup(EccoLibrary* lib, const std::optional<std::string>& code);

}  // namespace zentho::records
