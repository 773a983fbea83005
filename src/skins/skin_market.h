#pragma once
// The skin market's back end: the catalogue loaded once per process (from the text the
// front end fetched, else from the configured link, else from resources/皮肤市场.json), the
// listing of one kind with the installed and cached-cover fields, and the cover warm-up that
// fills the cover cache in the background and ends with the event "skin-covers-ready".

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/host.h"
#include "common/result.h"
#include "skins/skin_catalog.h"
#include "skins/skin_download.h"
#include "skins/skin_kinds.h"

namespace zentho::skins {

inline constexpr const char* kSkinCoversReadyEvent = "skin-covers-ready";
inline constexpr const char* kLocalManifestRelative = "resources/皮肤市场.json";

// The catalogue link compiled in (CMake cache ZENTHO_SKIN_MARKET_URL), trimmed.
std::string configured_skin_market_link();

// What the catalogue side needs from outside; tests fill it with their own folders, their
// loopback link and no waits.
struct SkinMarketEnv {
  std::string link;                 // the catalogue link (trimmed at every use)
  fs::path resource_base;           // the folder holding resources/; empty: none
  fs::path local_data;              // the local data folder; empty: none
  EventSink* events = nullptr;
  std::chrono::milliseconds warm_delay{3000};
  // Waits of the warm-up (the first wait and the pauses between two covers).
  std::function<void(std::chrono::milliseconds)> sleep;
  // Random numbers of the pauses.
  std::function<std::uint64_t()> random;
};

// A catalogue or the error text the load ended with.
using ManifestOutcome = std::variant<SkinManifest, std::string>;

// The process-wide catalogue slot, the once-only outcome of the start-up load and its waiters.
class SkinMarketState {
 public:
  explicit SkinMarketState(SkinMarketEnv env);

  const SkinMarketEnv& env() const { return env_; }

  // The start-up load: true when this call did the load and the catalogue is there.
  bool load_skin_manifest(const std::optional<std::string>& manifest_json);
  // The stored outcome, or a fetch from the link or the local file (stored then).
  ManifestOutcome fetch_skin_manifest();
  // Calls fn with the start-up load's outcome (empty text: success) once it is there: at once
  // when the load has finished, otherwise from the thread that finishes it.
  void when_loaded(std::function<void(const std::optional<std::string>& error)> fn);
  // A copy of the slot (nothing when empty).
  std::optional<ManifestOutcome> slot() const;
  // Leaving the program: the warm-up stops at its next step, and no event is sent once this
  // has returned (the event sink goes away with the windows).
  void close();
  bool closed() const;
  // Sends `event` to every window unless closed.
  void emit_all(const std::string& event);

 private:
  SkinMarketEnv env_;
  mutable std::mutex slot_mu_;
  std::optional<ManifestOutcome> slot_;
  std::mutex permit_;
  std::mutex once_mu_;
  bool once_set_ = false;
  std::optional<std::string> once_error_;
  std::vector<std::function<void(const std::optional<std::string>&)>> waiters_;
  mutable std::mutex events_mu_;
  bool closed_ = false;
};

// The cover link of an entry: the trimmed cover, else for a board the trimmed download link.
std::string skin_cover_link(const SkinEntry& entry, bool piece);
// True when the file reads whole (64 MiB at most) and decodes as a picture.
bool cached_cover_is_image(const fs::path& path);

// The answer of skin_market_list for one kind from a copy of the catalogue.
nlohmann::ordered_json list_skin_entries(const SkinMarketEnv& env, const fs::path& skin_dir,
                                         SkinKind kind, const std::vector<SkinEntry>& entries);
// skin_market_list: waits for the start-up load, then answers through `done`.
void skin_market_list(std::shared_ptr<SkinMarketState> state, std::string_view kind,
                      std::function<void(Result<nlohmann::ordered_json>)> done);

// skin_install: the catalogue skin `name` from `url` installed in the skin folder of `kind`
// (a board image is taken from the cover cache when that very address is cached there). Every
// failure after the kind is logged as a warning naming the kind and the name.
Result<std::string> install_catalogue_skin(const SkinMarketEnv& env, std::string_view kind,
                                           std::string_view name, std::string_view url);

// Counts of one warm-up run.
struct WarmSummary {
  int successes = 0;
  int failures = 0;
  int attempts = 0;
  bool walked = false;  // the walk was reached (the summary was logged)
};
// The cover warm-up; sends "skin-covers-ready" at the end.
WarmSummary warm_skin_covers(SkinMarketState& state);

}  // namespace zentho::skins
