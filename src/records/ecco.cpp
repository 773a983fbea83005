/*
 * Finds the outside ECCO library beneath the executable's folder, turns a game's first moves into
 * the code text it reads, and brings its answers back as UTF-8. The library is loaded on first
 * need and then shared by the whole process, so the overloads without a library argument test
 * their input first where they can and only then ask for it. A game goes from its root move along
 * the first successors to a code text, then to a packed number, and from that to names and a
 * three-character code. Calls that classify or fetch names hold the library's lock until the
 * returned text is copied.
 */
#include "records/ecco.h"

#include <dlfcn.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <atomic>
#include <cctype>
#include <unordered_map>

#include "common/log_target.h"
#include "records/chess_board.h"
#include "records/chess_util.h"
#include "records/legacy_text.h"
#include "records/result_text.h"

namespace zentho::records {

namespace {

constexpr const char* kLogTarget = "zentho_lib::ecco";
constexpr std::size_t kMaxCodes = 60;

std::shared_ptr<spdlog::logger> ecco_log() { return target_logger(kLogTarget); }

// An unreadable link gives an empty path, for which the candidate list is empty too, so no path
// relative to the working directory is tried.
std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return {};
  return exe.parent_path();
}

// The first character goes into the lowest byte: "A00" becomes 0x303041. classify_opening unpacks
// the library's index in the same order, so the two must change together.
std::uint32_t pack_code(std::string_view code) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 3 && i < code.size(); ++i)
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(code[i])) << (8 * i);
  return v;
}

std::string upper_ascii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::atomic<EccoLibrary*> g_library{nullptr};
std::mutex g_load_lock;
// Read and written only under g_load_lock; it makes a failed search final for the process.
bool g_attempted = false;

}  // namespace

// Valid UTF-8 wins before byte-order marks are looked at, and GBK comes last because nothing in
// the bytes announces it.
std::string decode_c_text(const char* text) {
  if (!text) return {};
  ByteSpan b(reinterpret_cast<const std::uint8_t*>(text), std::strlen(text));
  if (is_valid_utf8(b)) return std::string(text, b.size());
  if (b.size() >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) return decode_utf8_lossy(b.subspan(3));
  if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE) return decode_utf16(b.subspan(2), true);
  if (b.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF) return decode_utf16(b.subspan(2), false);
  return decode_gbk(b);
}

std::vector<std::filesystem::path> ecco_library_candidates(const std::filesystem::path& base) {
  std::vector<std::filesystem::path> out;
  if (base.empty()) return out;
  for (const char* folder : {"resources/ecco", "resources", "ecco", ""}) {
    // Joining an empty folder would leave a trailing separator on the path, so the base is used as
    // it is.
    std::filesystem::path dir = *folder ? base / folder : base;
    out.push_back(dir / "libecco64.so");
    out.push_back(dir / "libecco.so");
  }
  return out;
}

std::unique_ptr<EccoLibrary> load_ecco_library_from(const std::filesystem::path& base) {
  for (const auto& path : ecco_library_candidates(base)) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) continue;
    // Clears any older error, so that the text read after a failure belongs to this dlopen.
    dlerror();
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    std::string failure;
    EccoLibrary::VersionFn version = nullptr;
    EccoLibrary::InitFn init = nullptr;
    EccoLibrary::IndexFn index = nullptr;
    EccoLibrary::NameFn opening = nullptr, variation = nullptr;
    if (!h) {
      const char* e = dlerror();
      failure = e ? e : "dlopen failed";
    } else {
      auto sym = [&](const char* name) -> void* {
        // After the first missing export the rest are skipped, so the warning names the one that
        // failed first.
        if (!failure.empty()) return nullptr;
        dlerror();
        void* p = dlsym(h, name);
        if (!p) {
          const char* e = dlerror();
          failure = e ? e : (std::string("missing export ") + name);
        }
        return p;
      };
      version = reinterpret_cast<EccoLibrary::VersionFn>(sym("EccoVersion"));
      init = reinterpret_cast<EccoLibrary::InitFn>(sym("EccoInitOpenVar"));
      index = reinterpret_cast<EccoLibrary::IndexFn>(sym("EccoIndex"));
      opening = reinterpret_cast<EccoLibrary::NameFn>(sym("EccoOpening"));
      variation = reinterpret_cast<EccoLibrary::NameFn>(sym("EccoVariation"));
    }
    if (!failure.empty()) {
      // A candidate that opens but lacks an export is closed again and the search goes on, so a
      // bad libecco64.so still leaves libecco.so its turn.
      if (h) dlclose(h);
      ecco_log()->warn("ECCO 驱动加载失败（{}）：{}", path.string(), failure);
      continue;
    }
    auto lib = std::make_unique<EccoLibrary>();
    lib->version = version;
    lib->index = index;
    lib->opening = opening;
    lib->variation = variation;
    lib->handle = h;
    lib->path = path.string();
    // Runs before the library is handed to anyone, so it needs no lock.
    init(0);
    ecco_log()->info("ECCO 开局编号驱动已加载：{}（{}）", lib->path, decode_c_text(version()));
    return lib;
  }
  return nullptr;
}

EccoLibrary* ecco_library() {
  if (auto* lib = g_library.load(std::memory_order_acquire)) return lib;
  std::lock_guard<std::mutex> guard(g_load_lock);
  // Another thread may have finished loading while this one waited for the lock.
  if (auto* lib = g_library.load(std::memory_order_acquire)) return lib;
  if (g_attempted) return nullptr;
  auto lib = load_ecco_library_from(executable_dir());
  g_attempted = true;
  if (!lib) {
    ecco_log()->warn(
        "未找到 ECCO 开局编号驱动（libecco64.so），保存棋谱时不会自动填开局编号；把它放到程序同级 resources/ecco/ 下即可启用");
    return nullptr;
  }
  EccoLibrary* raw = lib.release();  // lives for the rest of the process
  // The release store pairs with the acquire loads above: a thread that sees the pointer also sees
  // the filled-in fields.
  g_library.store(raw, std::memory_order_release);
  return raw;
}

std::optional<EccoNames> lookup_ecco_code(EccoLibrary* lib, std::string_view text) {
  std::string code = upper_ascii(extract_ecco_code(text));
  if (code.empty() || !lib) return std::nullopt;
  std::uint32_t packed = pack_code(code);
  // Held until both names are copied into strings. An unknown code shows as a null opening, while
  // a null variation merely becomes "".
  std::lock_guard<std::mutex> guard(lib->lock);
  const char* p = lib->opening(packed);
  if (!p) return std::nullopt;
  EccoNames names;
  names.opening = decode_c_text(p);
  names.variation = decode_c_text(lib->variation(packed));
  return names;
}

std::optional<EccoNames> lookup_ecco_code(std::string_view text) {
  // Text without a code returns here and never triggers the library search.
  if (extract_ecco_code(text).empty()) return std::nullopt;
  return lookup_ecco_code(ecco_library(), text);
}

// Rows are flipped, as y counts down from the top: "0,9" is square 0 and "4,0" is square 85.
// Blanks around each number and one leading plus sign are accepted.
std::optional<int> xy_to_square(std::string_view text) {
  auto comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto read = [](std::string_view s) -> std::optional<unsigned> {
    s = trim_unicode(s);
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    // Leading zeros are fine; anything beyond a board coordinate is refused below.
    unsigned v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
      // Holding the value at 10 keeps a long digit run from overflowing and still fails the range
      // check, while "007" reads as 7.
      if (v > 9) v = 10;
    }
    return v;
  };
  auto x = read(text.substr(0, comma));
  auto y = read(text.substr(comma + 1));
  if (!x || !y || *x > 8 || *y > 9) return std::nullopt;
  return static_cast<int>((9 - *y) * 9 + *x);
}

const Move* next_root_move(const std::vector<Move>& moves, std::size_t& pos) {
  while (pos < moves.size()) {
    const Move& m = moves[pos++];
    if (m.id == kRootMoveId) return &m;
  }
  return nullptr;
}

// Each step gives four characters: piece letter, own file, direction, then distance or target
// file. For red, "7,7" to "4,7" on a cannon ends in "2.5", and "7,9" to "6,7" on a horse in "2+3".
// A step that cannot be read ends the text, keeping the codes before it.
std::string opening_move_codes(const std::vector<Move>& moves) {
  std::size_t pos = 0;
  const Move* root = next_root_move(moves, pos);
  if (!root) return {};
  auto start = parse_fen_board(root->fen);
  auto standard = parse_fen_board(START_FEN);
  if (!start || !standard || start->side() != RED || *start != *standard) return {};

  std::unordered_map<std::string_view, const Move*> index;
  // Keys are views into the moves' own ids, so the vector must stay unchanged meanwhile. With
  // duplicate ids the later move wins.
  for (const auto& m : moves) index[m.id] = &m;

  Board board = *start;
  std::string codes;
  const Move* cur = root;
  static const char kLetters[] = " KABNRCP";
  // The cap also ends a chain of ids that loops back on itself.
  for (std::size_t step = 0; step < kMaxCodes; ++step) {
    auto ids = next_ids(*cur);
    if (ids.empty()) break;
    auto it = index.find(ids[0]);
    if (it == index.end()) break;
    const Move* m = it->second;
    auto f = xy_to_square(m->from), t = xy_to_square(m->to);
    if (!f || !t) break;
    PieceCode p = board[*f];
    // Type 7 is the last letter in kLetters; a larger one would index past it.
    if (p == 0 || piece_type(p) > 7) break;
    bool red = piece_color(p) == RED;
    int ff = *f % 9, fr = *f / 9, tf = *t % 9, tr = *t / 9;
    auto file_no = [&](int x) { return red ? 9 - x : x + 1; };
    PieceCode type = piece_type(p);
    char dir = tr == fr ? '.' : ((red ? tr > fr : tr < fr) ? '+' : '-');
    bool straight = type == KING || type == CHARIOT || type == CANNON || type == SOLDIER;
    int last;
    // Pieces that move in straight lines give the number of rows when they advance or retreat;
    // sideways moves and the other pieces give the target file.
    if (straight && dir != '.') {
      last = tr > fr ? tr - fr : fr - tr;
    } else {
      // These pieces change file on every move, so an unchanged file means bad data.
      if (!straight && ff == tf) break;
      last = file_no(tf);
    }
    codes.push_back(kLetters[type]);
    codes.push_back(static_cast<char>('0' + file_no(ff)));
    codes.push_back(dir);
    codes.push_back(static_cast<char>('0' + last));
    board[*t] = p;
    board[*f] = 0;
    cur = m;
  }
  return codes;
}

std::optional<EccoClass> classify_opening(EccoLibrary* lib, const std::vector<Move>& moves) {
  std::string codes = opening_move_codes(moves);
  if (codes.empty() || !lib) return std::nullopt;
  std::lock_guard<std::mutex> guard(lib->lock);
  std::uint32_t g = lib->index(codes.c_str());
  const char* p = lib->opening(g);
  if (!p) return std::nullopt;
  EccoClass out;
  out.opening = decode_c_text(p);
  out.variation = decode_c_text(lib->variation(g));
  for (int i = 0; i < 3; ++i) {
    auto c = static_cast<unsigned char>((g >> (8 * i)) & 0xFF);
    // isalnum depends on the locale, hence the extra ASCII bound. One unfit byte discards the
    // whole answer, names included.
    if (!std::isalnum(c) || c >= 0x80) return std::nullopt;
    out.code.push_back(static_cast<char>(c));
  }
  return out;
}

std::optional<EccoClass> classify_opening(const std::vector<Move>& moves) {
  // A game that yields no codes is turned away before the library is loaded.
  if (opening_move_codes(moves).empty()) return std::nullopt;
  return classify_opening(ecco_library(), moves);
}

// Text already present is never replaced by a derived code: it is reduced to its upper-case code
// if it holds one, otherwise left untouched.
void fill_ecco(EccoLibrary* lib, ChessInfo& info) {
  if (!trim_unicode(info.ecco).empty()) {
    std::string code = extract_ecco_code(info.ecco);
    if (!code.empty()) info.ecco = upper_ascii(code);
    return;
  }
  if (auto c = classify_opening(lib, info.moves)) info.ecco = c->code;
}

void fill_ecco(ChessInfo& info) {
  // Null is enough here, because the branch for present text returns before using the library.
  if (!trim_unicode(info.ecco).empty()) return fill_ecco(nullptr, info);
  if (opening_move_codes(info.moves).empty()) return;
  fill_ecco(ecco_library(), info);
}

// A missing library is not an error: `available` is false and the names are empty. `code` echoes
// the trimmed input, not the code extracted from it.
Result<nlohmann::ordered_json> ecco_lookup(EccoLibrary* lib, const std::optional<std::string>& code) {
  nlohmann::ordered_json out;
  out["available"] = lib != nullptr;
  out["version"] = lib ? decode_c_text(lib->version()) : std::string();
  std::string trimmed(trim_unicode(code.value_or(std::string())));
  out["code"] = trimmed;
  std::optional<EccoNames> names;
  if (!trimmed.empty()) names = lookup_ecco_code(lib, trimmed);
  out["opening"] = names ? names->opening : std::string();
  out["variation"] = names ? names->variation : std::string();
  return out;
}

Result<nlohmann::ordered_json> ecco_lookup(const std::optional<std::string>& code) {
  return ecco_lookup(ecco_library(), code);
}

}  // namespace zentho::records
