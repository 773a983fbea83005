/*
 * Starts engines from stored settings, at program start and again when the configuration is
 * reloaded. Each entry of the "engine_config" list is checked and turned into engine settings, and
 * only entries whose "slide" is "all" are started here; with an empty list the default engine is
 * used. The startup path also fills in missing display defaults in the store first, and it reports
 * a failed entry in a dialog and carries on. The reload path instead stops at the first failure
 * and returns it.
 */
#include "engine/engine_start.h"

#include <boost/asio/steady_timer.hpp>
#include <spdlog/spdlog.h>

#include <limits>
#include <unistd.h>
#include <memory>

namespace zentho::engine {

using nlohmann::json;

namespace {

// Both number kinds are tested because the JSON library keeps signed and unsigned integers apart.
// A missing value, a negative one, a fraction or a string gives nothing.
std::optional<std::uint64_t> non_negative(const json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

// Negative numbers pass through unchanged. The fallback covers a missing or non-integer value and
// an unsigned one too large for a signed 64-bit integer.
std::int64_t int_or(const json* v, std::int64_t fallback) {
  if (!v) return fallback;
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u)
                                                                                     : fallback;
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return fallback;
}

// The pointer leads into `obj`, so it is valid only while that object lives and is not changed.
// Null stands for both a missing key and a value that is not an object.
const json* member(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool blank(const std::string& s) { return split_tokens(s).empty(); }

}  // namespace

// Path, "thinkModel", "depth" and "time" are required, and the first bad one decides the error.
// The remaining settings fall back to a default when missing or not an integer.
Result<EngineSettings> engine_config_settings(const json& entry, std::string* path) {
  const json* p = member(entry, "path");
  if (!p || !p->is_string() || blank(p->get<std::string>())) return Err{"引擎配置缺少有效路径"};
  // Written before the other checks, so the caller may have the path even when an error is
  // returned.
  if (path) *path = p->get<std::string>();
  EngineSettings s;
  const json* tm = member(entry, "thinkModel");
  if (!tm || !tm->is_string() || (*tm != "depth" && *tm != "time")) return Err{"引擎思考模式无效"};
  s.think_model = tm->get<std::string>();
  auto depth = non_negative(member(entry, "depth"));
  if (!depth) return Err{"引擎深度配置无效"};
  s.depth = *depth;
  auto time = non_negative(member(entry, "time"));
  if (!time) return Err{"引擎时间配置无效"};
  s.time = *time;
  s.level = int_or(member(entry, "level"), 20);
  s.thread = int_or(member(entry, "thread"), 1);
  s.hash = int_or(member(entry, "hash"), 256);
  // Only the low byte is kept, so 300 becomes 44; the value is not checked against a range.
  s.multi_pv = static_cast<std::uint8_t>(static_cast<std::uint64_t>(int_or(member(entry, "multi_pv"), 1)) & 0xFF);
  return s;
}

Status EngineService::start_configured_engine(const json& entry) {
  std::string path;
  // The entry is checked in full before anything is started, so a bad one returns its error
  // without reaching start_into.
  auto s = engine_config_settings(entry, &path);
  if (!s) return std::move(s).take_error();
  return start_into(true, path, *s);
}

// Any other type or text, including a missing slide handled by the callers, means the entry is not
// started.
bool is_slide_all(const json& value) { return value.is_string() && value.get<std::string>() == "all"; }

std::string default_engine_path(const std::filesystem::path& resource_base) {
  return (resource_base / std::filesystem::u8path(kDefaultEngineRelative)).string();
}

// The bundled engine wins whenever its file exists. An adapter is considered only without that
// file and with `fairy_installed` set, and the first regular file this process may execute is
// taken. If none fits, the bundled path is returned although nothing is there, so the later start
// reports that path.
std::string choose_default_engine(const std::filesystem::path& resource_base,
                                  const std::vector<std::filesystem::path>& adapters, bool fairy_installed) {
  std::string pikafish = default_engine_path(resource_base);
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::u8path(pikafish), ec) || !fairy_installed) return pikafish;
  for (const auto& a : adapters)
    if (std::filesystem::is_regular_file(a, ec) && ::access(a.c_str(), X_OK) == 0) return a.string();
  return pikafish;
}

namespace {
// Margins are kept as text because their forms differ: "5%", "0", "-1%". A name entered twice
// keeps the later values.
void board_config_entry(json& table, const char* name, int width, int height, const char* top,
                        const char* bottom, const char* left, const char* right) {
  table[name] = json{{"bottom", bottom}, {"height", height}, {"left", left},
                     {"right", right},   {"top", top},       {"width", width}};
}
}  // namespace

// The first group shares one size and equal margins, so it is filled in a loop; a board with its
// own size or margins needs its own line below.
json default_board_configs() {
  json t = json::object();
  for (const char* name :
       {"八骏迎春.png", "翠羽天工.png", "大闹天宫.png", "凤舞九天.png", "皓月无痕.png", "护眼绿.png", "金虎贺岁.png",
        "金虎贺岁（珍藏版）.png", "金牛降世.png", "君临天下.png", "空城计.png", "灵蛇献瑞.png", "龙腾天坛.png",
        "盲棋神迹.png", "牛转乾坤.png", "女神之约.png", "清悠茶道.png", "山海绘卷.png", "桃花源记.png", "天山共色.png",
        "天水共色.png", "武侠江湖.png", "细腻立体木台.webp", "雁阵惊寒.png", "星河璀璨.png", "游园惊梦.png",
        "竹波烟雨.png"})
    board_config_entry(t, name, 678, 750, "5%", "5%", "5%", "5%");
  board_config_entry(t, "霸王别姬.png", 678, 750, "5%", "4%", "5%", "8%");
  board_config_entry(t, "壁画古梦.png", 678, 750, "4%", "4%", "4%", "4%");
  board_config_entry(t, "叱咤风云.png", 678, 750, "4%", "4%", "4%", "4%");
  board_config_entry(t, "顶呱呱.png", 1440, 1614, "0", "0", "-1%", "0");
  board_config_entry(t, "敦煌壁画.webp", 2512, 2784, "1%", "1%", "1%", "1%");
  board_config_entry(t, "黑色太极.webp", 720, 800, "1%", "1%", "1%", "1%");
  board_config_entry(t, "鸿门宴.png", 678, 750, "5%", "4%", "4%", "5%");
  board_config_entry(t, "经典木棋盘.png", 678, 750, "4%", "5%", "4%", "4%");
  board_config_entry(t, "兰亭集序.png", 690, 750, "5%", "6%", "5%", "6%");
  board_config_entry(t, "兰亭集序无字.png", 690, 750, "5%", "6%", "5%", "6%");
  board_config_entry(t, "蓝紫渐变.webp", 767, 842, "-1%", "0", "0", "0%");
  board_config_entry(t, "鎏金岁月.png", 678, 750, "4%", "4%", "4%", "4%");
  board_config_entry(t, "绿色经典.png", 596, 662, "2%", "2%", "1%", "2%");
  board_config_entry(t, "卯兔添福.png", 678, 750, "4%", "4%", "4%", "4%");
  board_config_entry(t, "皮影戏.png", 625, 698, "1%", "1%", "1%", "1%");
  board_config_entry(t, "棋弈无限榉木.webp", 3729, 4143, "1%", "1%", "1%", "1%");
  board_config_entry(t, "浅青.png", 750, 840, "1%", "1%", "0%", "1%");
  board_config_entry(t, "青花瓷.png", 678, 750, "5%", "5%", "5%", "6%");
  board_config_entry(t, "全民象棋.png", 627, 696, "1%", "1%", "1%", "1%");
  board_config_entry(t, "三星堆.png", 678, 750, "4%", "4%", "4%", "4%");
  board_config_entry(t, "少女粉红.png", 1152, 1283, "1%", "1%", "0%", "1%");
  board_config_entry(t, "万里长城.png", 678, 750, "5%", "5%", "5%", "4.8%");
  board_config_entry(t, "象甲2023.png", 678, 836, "10%", "9%", "5%", "5%");
  board_config_entry(t, "象甲征程.png", 678, 750, "4%", "5%", "4%", "5%");
  board_config_entry(t, "象甲重燃.png", 678, 836, "9%", "9%", "4%", "5%");
  board_config_entry(t, "一鸣惊人.png", 678, 750, "4%", "4%", "4%", "6%");
  board_config_entry(t, "荧光绿意.png", 1080, 1200, "1%", "1%", "1%", "1%");
  board_config_entry(t, "云心鹤眼.png", 678, 750, "4%", "4%", "4%", "4%");
  board_config_entry(t, "朱墙宫阙.png", 678, 750, "6%", "6%", "6%", "6%");
  board_config_entry(t, "竹排.png", 626, 715, "2%", "3%", "1%", "2%");
  board_config_entry(t, "紫黑经典.png", 1000, 1100, "1%", "1%", "1%", "1%");
  return t;
}

json default_font_size_config() { return json{{"analysis_size", "14px"}, {"note_size", "1.5vw"}}; }

// Returns at once and shows the dialog after `delay`. `runtime` and `dialogs` are kept as plain
// pointers, so both must outlive the timer and the dialog.
void show_engine_init_error(TaskRuntime& runtime, DialogHost* dialogs, std::string error, std::string path,
                            std::chrono::milliseconds delay) {
  if (!dialogs) return;
  auto timer = std::make_shared<boost::asio::steady_timer>(runtime.io(), delay);
  TaskRuntime* rt = &runtime;
  // The handler holds a shared pointer to its own timer; without it the timer would be destroyed
  // on return and the wait cancelled.
  timer->async_wait([timer, rt, dialogs, error = std::move(error), path = std::move(path)](
                        const boost::system::error_code& ec) {
    if (ec) return;
    std::string text = "引擎初始化失败：" + error + "\n路径：" + path;
    // The dialog blocks its thread until the user closes it; the timer's task does not wait.
    rt->spawn_blocking([dialogs, text] { dialogs->message("初始化错误", text, DialogKind::Error); });
  });
}

// The store is prepared before any engine starts. Trouble with the store or the default engine is
// logged and ends the function with an error, while a configured engine that fails only leads to a
// dialog.
Status init_store_and_engine(EngineService& service, const StartupEnv& env) {
  auto fail = [](const std::string& e) -> Status {
    SPDLOG_ERROR("异步初始化棋盘配置失败: {}", e);
    return Err{e};
  };
  auto opened = env.open_store();
  if (!opened) return fail(opened.error());
  KeyValueStore& store = **opened;
  // Defaults are written only when the key is absent, so settings the user already has are kept.
  // Each is saved at once, so a failure in the second leaves the first on disk.
  if (!store.has("board_configs")) {
    if (auto st = store.set("board_configs", default_board_configs()); !st) return fail(st.error());
    if (auto st = store.save(); !st) return fail(st.error());
  }
  if (!store.has("font_size_config")) {
    if (auto st = store.set("font_size_config", default_font_size_config()); !st) return fail(st.error());
    if (auto st = store.save(); !st) return fail(st.error());
  }
  // Resolved before the configuration is read, so a failure here ends startup even if configured
  // engines are listed.
  auto def = env.default_engine();
  if (!def) return fail(def.error());
  auto config = store.get("engine_config");
  // A non-empty list settles the matter: if none of its entries has slide "all", no engine starts
  // and the result is still ok. A missing, empty or non-list value leads to the default engine.
  if (config && config->is_array() && !config->empty()) {
    for (const auto& entry : *config) {
      if (!entry.is_object()) continue;
      auto slide = entry.find("slide");
      if (slide == entry.end() || !is_slide_all(*slide)) continue;
      auto st = service.start_configured_engine(entry);
      if (!st) {
        auto p = entry.find("path");
        // The entry may have failed precisely because its path is missing or not text, so the
        // dialog needs a substitute.
        std::string path = (p != entry.end() && p->is_string()) ? p->get<std::string>() : "Unknown";
        if (env.runtime) show_engine_init_error(*env.runtime, env.dialogs, st.error(), path, env.dialog_delay);
      }
    }
    return ok_status();
  }
  if (auto st = service.start_default_engine(*def); !st) return fail(st.error());
  return ok_status();
}

// The lock is held while the store opens, so two callers cannot open it twice; `open_store` must
// not call back into this function, as the mutex is not recursive. A failed opening is not
// remembered, and the next call tries again.
Result<std::shared_ptr<KeyValueStore>> EngineStartConfig::current_store() {
  std::lock_guard lock(mu_);
  if (store_) return store_;
  if (!open_store) return Err{"store.json 尚未打开，请稍后再试"};
  auto opened = open_store();
  if (!opened) return std::move(opened).take_error();
  store_ = std::move(opened).value();
  return store_;
}

Result<std::string> overload_config(EngineService& service, KeyValueStore& store, const std::string& default_engine) {
  auto config = store.get("engine_config");
  // A missing key counts as an empty list and so starts the default engine, but a value of another
  // type is an error here, unlike at startup.
  json list = config ? *config : json::array();
  if (!list.is_array()) return Err{"引擎配置应为列表，请重新设置引擎"};
  if (list.empty()) {
    if (auto st = service.start_default_engine(default_engine); !st) return std::move(st).take_error();
    return std::string("ok");
  }
  for (const auto& entry : list) {
    if (!entry.is_object()) continue;
    auto slide = entry.find("slide");
    if (slide == entry.end() || !is_slide_all(*slide)) continue;
    // Later entries are not tried after a failure, and engines started by earlier ones are not
    // stopped here.
    if (auto st = service.start_configured_engine(entry); !st) return std::move(st).take_error();
  }
  return std::string("ok");
}

}  // namespace zentho::engine
