/*
 * Keeps the skin catalogue, lists it with installed and cached-cover state, and warms the cover
 * cache. fetch_skin_manifest fills slot_ once, from the link or the local file; load_skin_manifest
 * marks the load as settled and wakes the callbacks that when_loaded has queued. skin_market_list
 * waits that way and then reads the slot, while warm_skin_covers goes through the same fetch.
 * slot_mu_ guards the catalogue, once_mu_ the settled state and its waiters, events_mu_ the closed
 * flag, and permit_ admits one loader at a time.
 */
#include "skins/skin_market.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstring>
#include <random>
#include <set>
#include <thread>

#include "common/utf8.h"
#include "records/result_text.h"

namespace zentho::skins {

namespace {

std::string os_error(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

bool blank(std::string_view s) { return records::trim_unicode(s).empty(); }

// The outcome holds either a manifest or a message ready for display; the label tells the message
// which source the text came from.
ManifestOutcome parse_or_hint(const std::string& text, std::string_view label) {
  auto parsed = parse_skin_manifest(text);
  if (auto* m = std::get_if<SkinManifest>(&parsed)) return std::move(*m);
  return manifest_error_hint(text, std::get<ManifestError>(parsed), label);
}

ManifestOutcome fetch_from_source(const SkinMarketEnv& env) {
  std::string link(records::trim_unicode(env.link));
  // A configured link is the sole source: when its download or parsing fails, the error is
  // returned and the local file is not tried.
  if (!link.empty()) {
    auto client = skin_http_client();
    if (!client) return client.error();
    auto body = download_skin_file(*client, link, kSkinDownloadLimit);
    if (!body) return body.error();
    std::string text(body->begin(), body->end());
    if (!is_valid_utf8(text)) return fmt::format("清单不是 UTF-8 文本（{}）", link);
    return parse_or_hint(text, link);
  }
  if (env.resource_base.empty()) return std::string("无法定位皮肤清单: 找不到程序的资源目录");
  fs::path path = env.resource_base / fs::u8path(kLocalManifestRelative);
  std::error_code ec;
  // A missing local manifest is an empty catalogue and not an error, so the lists simply come out
  // empty.
  if (!fs::is_regular_file(path, ec)) return SkinManifest{};
  auto bytes = read_file_capped(path, kSkinDownloadLimit);
  if (!bytes) return fmt::format("读取皮肤清单失败: {}", bytes.error());
  auto text = std::make_optional<std::string>(bytes->begin(), bytes->end());
  if (!is_valid_utf8(*text)) return std::string("读取皮肤清单失败: stream did not contain valid UTF-8");
  return parse_or_hint(*text, path.string());
}

// The first item of the folder whose stem is `stem` is a file.
bool first_stem_match_is_file(const fs::path& dir, const std::string& stem) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    std::string name = it->path().filename().string();
    std::size_t dot = name.rfind('.');
    // "a.b.png" has the stem "a.b"; a name whose only dot comes first, such as ".x", is its own
    // stem.
    std::string item_stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
    if (!is_valid_utf8(item_stem) || item_stem != stem) continue;
    std::error_code ec2;
    return it->is_regular_file(ec2);
  }
  return false;
}

bool only_dots(std::string_view s) { return !s.empty() && s.find_first_not_of('.') == std::string_view::npos; }

bool entry_installed(const fs::path& skin_dir, SkinKind kind, const SkinEntry& e) {
  auto name = skin_folder_name(e.name);
  // A name that yields no folder name has no place on disk to look at, so it counts as not
  // installed.
  if (!name) return false;
  if (kind == SkinKind::Piece) {
    // "." and ".." would walk the piece folder itself or the whole resource folder.
    if (only_dots(*name)) return false;
    return folder_has_image(skin_dir / fs::u8path(*name));
  }
  if (auto ext = url_file_extension(e.url)) {
    std::error_code ec;
    return fs::is_regular_file(skin_dir / fs::u8path(*name + "." + *ext), ec);
  }
  // Without an extension in the URL the installed file carries that of its detected format,
  // unknown here, so the stem alone is compared.
  return first_stem_match_is_file(skin_dir, *name);
}

void sleep_for(const SkinMarketEnv& env, std::chrono::milliseconds ms) {
  if (env.sleep) env.sleep(ms);
  else std::this_thread::sleep_for(ms);
}

std::uint64_t next_random(const SkinMarketEnv& env) {
  if (env.random) return env.random();
  // One generator per thread, so no lock is needed.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

}  // namespace

std::string configured_skin_market_link() {
#ifdef ZENTHO_SKIN_MARKET_URL
  return std::string(records::trim_unicode(ZENTHO_SKIN_MARKET_URL));
#else
  return {};
#endif
}

SkinMarketState::SkinMarketState(SkinMarketEnv env) : env_(std::move(env)) {}

// emit_all tests the flag and sends under the same mutex, so close waits for an event being sent,
// and none follows once it has returned.
void SkinMarketState::close() {
  std::lock_guard lock(events_mu_);
  closed_ = true;
}

bool SkinMarketState::closed() const {
  std::lock_guard lock(events_mu_);
  return closed_;
}

void SkinMarketState::emit_all(const std::string& event) {
  std::lock_guard lock(events_mu_);
  if (!closed_ && env_.events) env_.events->emit_all(event, nullptr);
}

std::optional<ManifestOutcome> SkinMarketState::slot() const {
  std::lock_guard lock(slot_mu_);
  return slot_;
}

ManifestOutcome SkinMarketState::fetch_skin_manifest() {
  {
    std::lock_guard lock(slot_mu_);
    // A stored error is returned as well, so a failed fetch is not repeated by later calls.
    if (slot_) return *slot_;
  }
  // Fetched without the lock, so slot() does not block for the length of a download.
  ManifestOutcome out = fetch_from_source(env_);
  std::lock_guard lock(slot_mu_);
  slot_ = out;
  return out;
}

// True only for the call that settles the load with a usable catalogue. A failure settles it too:
// later calls wake any waiters and answer false without fetching again.
bool SkinMarketState::load_skin_manifest(const std::optional<std::string>& manifest_json) {
  auto wake = [this] {
    std::vector<std::function<void(const std::optional<std::string>&)>> waiters;
    std::optional<std::string> error;
    {
      std::lock_guard lock(once_mu_);
      // Swapping the list out under the lock gives each waiter one call. They run after the lock
      // is released, since a callback may itself use when_loaded, which takes once_mu_.
      waiters.swap(waiters_);
      error = once_error_;
    }
    for (auto& w : waiters) w(error);
  };
  auto is_set = [this] {
    std::lock_guard lock(once_mu_);
    return once_set_;
  };
  if (is_set()) {
    wake();
    return false;
  }
  std::unique_lock permit(permit_);
  // Checked again because another loader may have settled the state while this one waited for the
  // permit.
  if (is_set()) {
    permit.unlock();
    wake();
    return false;
  }
  if (manifest_json && !blank(*manifest_json)) {
    auto parsed = parse_skin_manifest(*manifest_json);
    if (auto* m = std::get_if<SkinManifest>(&parsed)) {
      std::lock_guard lock(slot_mu_);
      // With the slot filled, the fetch below returns this manifest at once and reads no other
      // source. An unusable text leaves the slot as it was, and the fetch then does its normal
      // work.
      slot_ = std::move(*m);
    } else {
      std::string text = manifest_error_hint(*manifest_json, std::get<ManifestError>(parsed), "前端取回的清单");
      skin_log()->warn("前端皮肤清单不可用，交给后端读取: {}", text);
    }
  }
  auto outcome = fetch_skin_manifest();
  bool ok = std::holds_alternative<SkinManifest>(outcome);
  {
    std::lock_guard lock(once_mu_);
    // Set after the slot is filled, so a waiter called without an error finds a catalogue there.
    once_set_ = true;
    if (!ok) once_error_ = std::get<std::string>(outcome);
  }
  // Released before the callbacks run, so a slow one does not hold up other loaders.
  permit.unlock();
  wake();
  return ok;
}

void SkinMarketState::when_loaded(std::function<void(const std::optional<std::string>&)> fn) {
  std::optional<std::string> error;
  {
    std::lock_guard lock(once_mu_);
    // Test and push share one lock, so a waiter is either queued before the load settles and woken
    // by it, or sees the settled state. In the second case fn runs at once on the calling thread.
    if (!once_set_) {
      waiters_.push_back(std::move(fn));
      return;
    }
    error = once_error_;
  }
  fn(error);
}

std::string skin_cover_link(const SkinEntry& entry, bool piece) {
  auto cover = records::trim_unicode(entry.cover);
  if (!cover.empty()) return std::string(cover);
  // A board can show its own image as the cover; the URL of a piece set leads to an archive, so it
  // has none to fall back on.
  if (piece) return {};
  return std::string(records::trim_unicode(entry.url));
}

// Decodes the file and does not just look for it, so a truncated cache file counts as missing and
// is fetched again by the warming.
bool cached_cover_is_image(const fs::path& path) {
  auto bytes = read_file_capped(path, kSkinDownloadLimit);
  return bytes && cover_image_decodes(*bytes).ok();
}

nlohmann::ordered_json list_skin_entries(const SkinMarketEnv& env, const fs::path& skin_dir, SkinKind kind,
                                         const std::vector<SkinEntry>& entries) {
  auto out = nlohmann::ordered_json::array();
  bool piece = kind == SkinKind::Piece;
  // Taken by value, since the placeholders below are written into the entry and the catalogue must
  // stay unchanged.
  for (SkinEntry e : entries) {
    if (blank(e.author)) e.author = "佚名";
    if (blank(e.name)) e.name = "未命名";
    bool installed = entry_installed(skin_dir, kind, e);
    std::string cover = skin_cover_link(e, piece);
    nlohmann::ordered_json cover_local = nullptr;
    if (!blank(cover)) {
      auto dir = skin_cover_cache_dir(env.local_data, "找不到用户数据目录");
      if (dir) {
        fs::path p = cached_cover_path(*dir, cover);
        std::error_code ec;
        // Only existence is tested, so listing reads no image data. Without a cache folder or file
        // the field stays null and the entry is still listed.
        if (fs::is_regular_file(p, ec)) cover_local = to_valid_utf8(p.string());
      }
    }
    nlohmann::ordered_json j;
    j["name"] = e.name;
    j["author"] = e.author;
    j["url"] = e.url;
    j["cover"] = cover;
    j["installed"] = installed;
    j["cover_local"] = cover_local;
    out.push_back(std::move(j));
  }
  return out;
}

void skin_market_list(std::shared_ptr<SkinMarketState> state, std::string_view kind_text,
                      std::function<void(Result<nlohmann::ordered_json>)> done) {
  auto kind = parse_skin_kind(kind_text);
  if (!kind) return done(std::move(kind).take_error());
  auto dir = skin_root_dir(state->env().resource_base, *kind);
  if (!dir) return done(std::move(dir).take_error());
  SkinMarketState* s = state.get();
  // The queued callback holds the shared pointer, which keeps the state alive until the load has
  // finished. An earlier failure has already answered through done.
  s->when_loaded([state, k = *kind, d = *dir, done](const std::optional<std::string>& error) {
    if (error) return done(Err{*error});
    auto slot = state->slot();
    if (!slot) return done(Err{"启动皮肤缓存尚未初始化"});
    if (auto* text = std::get_if<std::string>(&*slot)) return done(Err{*text});
    const auto& m = std::get<SkinManifest>(*slot);
    done(list_skin_entries(state->env(), d, k, k == SkinKind::Board ? m.boards : m.pieces));
  });
}

WarmSummary warm_skin_covers(SkinMarketState& state) {
  const SkinMarketEnv& env = state.env();
  WarmSummary sum;
  sleep_for(env, env.warm_delay);
  if (state.closed()) return sum;
  // Also called when the catalogue, cache folder or client is unavailable, so listeners hear of
  // the end in those cases too. A throwing event sink is logged and does not break the warming.
  auto finish = [&] {
    try {
      state.emit_all(kSkinCoversReadyEvent);
    } catch (const std::exception& ex) {
      skin_log()->warn("通知皮肤封面缓存完成失败: {}", ex.what());
    }
  };
  auto catalogue = state.fetch_skin_manifest();
  if (auto* text = std::get_if<std::string>(&catalogue)) {
    skin_log()->warn("皮肤清单不可用，跳过封面预热: {}", *text);
    finish();
    return sum;
  }
  auto dir = skin_cover_cache_dir(env.local_data, "找不到用户数据目录");
  auto client = skin_http_client();
  if (!dir || !client) {
    finish();
    return sum;
  }
  sum.walked = true;
  const auto& m = std::get<SkinManifest>(catalogue);
  std::set<std::string> handled;
  int in_a_row = 0;
  auto walk = [&](const std::vector<SkinEntry>& list, bool piece) {
    for (const auto& e : list) {
      std::string link = skin_cover_link(e, piece);
      if (state.closed()) return false;
      // Entries sharing a link are handled once per run, across boards and pieces.
      if (link.empty() || !handled.insert(link).second) continue;
      fs::path path = cached_cover_path(*dir, link);
      if (cached_cover_is_image(path)) continue;
      // No pause before the first attempt, then 400 to 1000 ms: a random value of 600 gives 400 +
      // 600, and 601 gives 400 + 0.
      if (sum.attempts > 0) sleep_for(env, std::chrono::milliseconds(400 + next_random(env) % 601));
      ++sum.attempts;
      std::optional<std::string> error;
      // Looked up again because the file may have been stored during the pause. Such a cover
      // counts as an attempt and a success without a download.
      if (!cached_cover_is_image(path)) {
        auto body = download_skin_file(*client, link, kSkinDownloadLimit);
        Status decoded = body ? cover_image_decodes(*body) : ok_status();
        if (!body) {
          error = body.error();
        } else if (!decoded) {
          error = fmt::format("不是有效图片（{}）: {}", link, decoded.error());
        } else {
          std::FILE* f = std::fopen(path.c_str(), "wb");
          bool written = f && std::fwrite(body->data(), 1, body->size(), f) == body->size();
          // Read before fclose, which may change errno. A failing fclose counts as a failed write
          // too, because buffered bytes may only reach the file there.
          int e2 = errno;
          if (f && std::fclose(f) != 0 && written) {
            written = false;
            e2 = errno;
          }
          if (!written) error = fmt::format("写入缓存失败（{}）: {}", path.string(), os_error(e2));
        }
      }
      if (!error) {
        ++sum.successes;
        in_a_row = 0;
        continue;
      }
      ++sum.failures;
      ++in_a_row;
      skin_log()->warn("皮肤封面预热失败（{}）: {}", e.name, *error);
      // The third failure in a row stops the run. The counter carries over from boards to pieces,
      // a success resets it, and covers already cached leave it alone.
      if (in_a_row > 2) {
        skin_log()->warn("皮肤封面连续失败 {} 张，疑似被限流/被挡，停止本次预热（下次启动再补）", in_a_row);
        return false;
      }
    }
    return true;
  };
  // Pieces are walked only when the boards ended without a stop; the summary and the event follow
  // either way.
  if (walk(m.boards, false)) walk(m.pieces, true);
  skin_log()->info("皮肤封面预热：成功 {} 张，失败 {} 张（本次尝试 {} 张；缓存目录 {}）", sum.successes, sum.failures,
                   sum.attempts, dir->string());
  finish();
  return sum;
}

}  // namespace zentho::skins
