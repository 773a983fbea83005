#pragma once
// The game-record website: its competition list, and downloading one competition's games
// as zt files into "resources/棋谱/比赛/<competition>".
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/host.h"
#include "common/result.h"
#include "webimport/html.h"

namespace zentho::webimport {

namespace fs = std::filesystem;

inline constexpr const char* kMatchFolderRelative = "resources/棋谱/比赛";

// One GET (5 s to connect, 10 s in all) parsed as HTML within the page limits (parse_html).
// Request and body failures read "NET_ERR:" and the client's text.
Result<HtmlDocument> fetch_html_document(const std::string& url);

// A name from outside text made usable as one file or folder name of its own, by the name
// rule of every command that makes names (files::safe_file_name): no path character, no
// control character, no leading dot (no hidden file, never "." or "..").
std::string safe_name(std::string_view name);
// `name` shortened at a character boundary where needed so that it followed by `suffix` fits
// one file name of the system (255 bytes); unchanged when it fits.
std::string name_within_limit(std::string_view name, std::string_view suffix = {});
// The folder name of a competition inside the competition folder.
std::string competition_folder_name(std::string_view name);
// `href` made absolute against the site root: unchanged when it begins with "http",
// otherwise the root followed by it.
std::string absolute_link(const std::string& site_root, const std::string& href);
// False for a relative link that, put behind the site root, names another site (another
// scheme, host or port) or carries user information.
bool relative_link_stays_on_site(const std::string& site_root, const std::string& href);
// The address a link of a page leads to (absolute_link), or nothing when it is not to be
// followed: a relative link that leaves the site, or any address that carries user
// information (which would be sent as credentials).
std::optional<std::string> page_link(const std::string& site_root, const std::string& href);

// "name||url||date" per competition of the list page.
Result<std::vector<std::string>> crawl_match_list(const std::string& list_url, const std::string& site_root);
// The entries of a list page already read: one per "棋谱" link of the first ".turls" of every
// div with a ".tname a" name, outer divs again for what they hold. The whole selection is one
// walk of the document per selector.
Result<std::vector<std::string>> match_list_entries(const HtmlDocument& doc, const std::string& site_root);

// The body of get_game_list: the items of the list page with their statuses.
Result<nlohmann::ordered_json> get_game_list(const fs::path& resource_base, const std::string& site_root);

// Where a game page is written.
struct UniquePath {
  fs::path path;
  bool changed = false;
};
UniquePath unique_game_path(const fs::path& folder, const std::string& base);

// The DhtmlXQ text of a game page, from the text of div#dhtmlxq_view and the first
// DhtmlXQ_movelist value.
std::string assemble_dhtmlxq(std::string div_text, const std::string& movelist_value);

// Reads one game page and writes its game into `folder`; a page without a game is skipped.
Status parse_game_page(const std::string& url, const fs::path& folder, const std::string& site_root);

struct DownloadJob {
  std::string url;      // the competition page
  std::string name;     // the competition's name as given
  fs::path folder;      // its subfolder of the competition folder
  std::string site_root;
  std::chrono::milliseconds pause{2000};  // between two game pages
  EventSink* events = nullptr;
};
// The background job of download_xqf; reports once through the "app_event" event "download".
void download_match_games(const DownloadJob& job);

}  // namespace zentho::webimport
