/*
 * Reads a game-record website and saves its games as zt files. One path builds the competition
 * list: get_game_list crawls the list page and gives each entry a status from the folders already
 * on disk. The other path, download_match_games, walks one competition page and hands each game
 * address to parse_game_page, which writes at most one file per page. Requests go through
 * fetch_html_document, and links found in pages pass page_link before they are used. The status is
 * right only while competition folders are named by competition_folder_name, because get_game_list
 * compares exactly those names.
 */
#include "webimport/crawler.h"

// Must come before pcre2.h, which needs the width to choose its types. With 8, pcre2_code is the
// same type as pcre2_real_code_8, so the casts further down change nothing.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <fmt/format.h>

#include <curl/curl.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "common/utf8.h"
#include "files/chess_file.h"
#include "files/save_game.h"
#include "records/chess_util.h"
#include "records/file_cbl.h"
#include "records/file_ubb.h"
#include "records/result_text.h"
#include "webimport/web_text.h"

namespace zentho::webimport {

namespace {

using records::trim_unicode;

// The result lives in a static local of the caller, so it is compiled once and kept until the
// process ends. PCRE2_UTF makes "." match a whole character instead of one byte.
const pcre2_code* compile_once(const char* pattern) {
  int err = 0;
  PCRE2_SIZE at = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF, &err, &at, nullptr);
  if (!re) std::abort();  // the patterns are constants
  return re;
}

// The value of every one-line "var DhtmlXQ_movelist = '…';" assignment.
const pcre2_code* movelist_regex() {
  static const pcre2_code* re = compile_once("var DhtmlXQ_movelist = '(.*?)';");
  return re;
}

// "[key]value[/…]" with a one-line value; the closing name is not compared with the key.
const pcre2_code* tag_pair_regex() {
  // For "[0_2_1]7747[/0_2_1]" group 1 is "0_2_1" and group 2 is "7747". The lazy group ends the
  // value at the first closing tag, so neighbouring pairs stay apart.
  static const pcre2_code* re = compile_once("\\[([^\\]]+)\\](.*?)\\[/[^\\]]+\\]");
  return re;
}

// Progress lines are diagnostics and go to standard error (standard output belongs to the
// replies of zentho-invoke); nobody may be reading, so a failed write is ignored.
template <class... A>
void progress_line(fmt::format_string<A...> f, A&&... args) {
  std::string line = fmt::format(f, std::forward<A>(args)...);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string trimmed_text(const GumboNode* node) { return std::string(trim_unicode(node_text(node))); }

Selector must_parse(const char* text) {
  auto s = parse_selector(text);
  if (!s) std::abort();  // constant selectors
  return std::move(s).value();
}

// Goes on behind the inserted text, so a replacement that contains the searched text, such as
// doubling a backslash, still ends. An empty `from` would match at every position without end,
// hence the early return.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

// Without a sink the event is dropped silently. The ordered JSON keeps the keys in the order they
// are set here.
void send_download_event(EventSink* events, const char* type, const std::string& msg) {
  if (!events) return;
  nlohmann::ordered_json payload;
  payload["event"] = "download";
  payload["kind"] = "download";
  payload["msg"] = msg;
  payload["type"] = type;
  events->emit_all_ordered("app_event", payload);
}

// An address as curl reads it: scheme, host (lower case) and port (the scheme's default when
// none is written), and whether it carries a user name, password or login options.
struct UrlParts {
  bool parsed = false;
  std::string scheme, host, port;
  bool user_info = false;
};

// Answers `parsed` false, with the other fields at their defaults, when curl refuses the address
// or it lacks a scheme or host. An address without a scheme is refused too, since no guessing flag
// is passed.
UrlParts url_parts(const std::string& url) {
  UrlParts out;
  CURLU* u = curl_url();
  if (!u) return out;
  std::unique_ptr<CURLU, void (*)(CURLU*)> guard(u, curl_url_cleanup);
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return out;
  // Copies curl's string and frees it at once. A part that the address does not have comes back as
  // nothing, not as an empty string.
  auto part = [&](CURLUPart p, unsigned flags = 0) -> std::optional<std::string> {
    char* v = nullptr;
    if (curl_url_get(u, p, &v, flags) != CURLUE_OK || !v) return std::nullopt;
    std::string text(v);
    curl_free(v);
    return text;
  };
  auto scheme = part(CURLUPART_SCHEME), host = part(CURLUPART_HOST), port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return out;
  out.parsed = true;
  out.scheme = *scheme;
  out.host = *host;
  for (char& c : out.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  out.port = *port;
  out.user_info = part(CURLUPART_USER) || part(CURLUPART_PASSWORD) || part(CURLUPART_OPTIONS);
  return out;
}

bool is_absolute(const std::string& href) { return href.size() >= 4 && href.compare(0, 4, "http") == 0; }

}  // namespace

bool relative_link_stays_on_site(const std::string& site_root, const std::string& href) {
  // An absolute link may name any host; page_link still checks it for user information.
  if (is_absolute(href)) return true;
  UrlParts site = url_parts(site_root), link = url_parts(site_root + href);
  return site.parsed && link.parsed && !link.user_info && link.scheme == site.scheme && link.host == site.host &&
         link.port == site.port;
}

std::optional<std::string> page_link(const std::string& site_root, const std::string& href) {
  if (!relative_link_stays_on_site(site_root, href)) return std::nullopt;
  std::string address = absolute_link(site_root, href);
  if (url_parts(address).user_info) return std::nullopt;
  return address;
}

// Addresses with user information are turned down before any request is made. Only request
// failures get the "NET_ERR:" prefix; crawl_match_list tells them from parse refusals by it, so
// the two must change together.
Result<HtmlDocument> fetch_html_document(const std::string& url) {
  if (url_parts(url).user_info) return Err{"网址含用户名或密码，不予访问"};
  WebRequest req;
  req.url = url;
  req.connect_timeout = std::chrono::seconds(5);
  req.total_timeout = std::chrono::seconds(10);
  auto answer = web_request(req);
  if (!answer) return Err{"NET_ERR:" + answer.error()};
  return parse_html(decode_html(answer->body, answer->content_type));
}

std::string safe_name(std::string_view name) { return files::safe_file_name(name); }

// The limit counts bytes, not characters. With the suffix ".zt" 252 bytes remain for the name,
// which is 84 Chinese characters of three bytes each; utf8_prefix keeps the cut from splitting
// one.
std::string name_within_limit(std::string_view name, std::string_view suffix) {
  constexpr std::size_t kNameMax = 255;
  std::size_t room = suffix.size() < kNameMax ? kNameMax - suffix.size() : 0;
  return std::string(utf8_prefix(name, room));
}

std::string competition_folder_name(std::string_view name) { return name_within_limit(safe_name(name)); }

std::string absolute_link(const std::string& site_root, const std::string& href) {
  if (is_absolute(href)) return href;
  return site_root + href;
}

Result<std::vector<std::string>> crawl_match_list(const std::string& list_url, const std::string& site_root) {
  auto doc = fetch_html_document(list_url);
  // A page refused for its address or its size is no network failure.
  if (!doc) return Err{doc.error().rfind("NET_ERR:", 0) == 0 ? "网络请求失败: " + doc.error() : doc.error()};
  auto entries = match_list_entries(*doc, site_root);
  if (!entries) return Err{entries.error()};
  progress_line("提取的链接数量: {}", entries->size());
  return entries;
}

// Collects names, dates, ".turls" blocks and usable links first, then combines them for each div.
// A div takes the first name, first date and first ".turls" below it. For an outer div around
// competitions A and B with one link each, the result is A (from the outer div), A, B. A missing
// date leaves that field empty; a missing name or ".turls" skips the div.
Result<std::vector<std::string>> match_list_entries(const HtmlDocument& doc, const std::string& site_root) {
  // An outer div yields the entries of every competition inside it again, so the list of a
  // deeply nested page could grow with the square of its size.
  constexpr std::size_t kMaxListEntries = 100'000;
  static const Selector div = must_parse("div"), name_sel = must_parse(".tname a"), date_sel = must_parse(".tdate"),
                        urls_sel = must_parse(".turls"), a_sel = must_parse("a");
  // Every selector runs once over the document; what a div holds is then a range of its
  // matches, so nested divs cost no walk of their subtrees each.
  const GumboNode* root = doc.root();
  // below() finds its range by binary search over positions, so each list passed to it must stay
  // in document order. The links list keeps that order because it is filtered from select_all's
  // result.
  NodeOrder order(root);
  const auto names = select_all(root, name_sel), dates = select_all(root, date_sel), urls = select_all(root, urls_sel);
  std::vector<const GumboNode*> links;
  std::unordered_map<const GumboNode*, std::string> addresses;
  for (const GumboNode* a : select_all(root, a_sel)) {
    if (trimmed_text(a) != "棋谱") continue;
    auto href = attribute(a, "href");
    if (!href) continue;
    auto address = page_link(site_root, *href);
    if (!address) {
      progress_line("跳过指向其他站点或带用户信息的链接: {}", *href);
      continue;
    }
    links.push_back(a);
    addresses.emplace(a, std::move(*address));
  }
  std::unordered_map<const GumboNode*, std::string> texts;
  // Caches the trimmed text per node, since nested divs ask for the same name again. References to
  // unordered_map values survive later insertions, so `name` stays valid while the date is looked
  // up.
  auto text_of = [&](const GumboNode* n) -> const std::string& {
    auto it = texts.find(n);
    if (it == texts.end()) it = texts.emplace(n, trimmed_text(n)).first;
    return it->second;
  };
  std::vector<std::string> entries;
  for (const GumboNode* d : select_all(root, div)) {
    auto name_nodes = order.below(d, names);
    if (name_nodes.empty()) continue;
    const std::string& name = text_of(name_nodes.front());
    if (name.empty()) continue;
    auto date_nodes = order.below(d, dates);
    const std::string empty;
    const std::string& date = date_nodes.empty() ? empty : text_of(date_nodes.front());
    auto url_nodes = order.below(d, urls);
    if (url_nodes.empty()) continue;
    for (const GumboNode* a : order.below(url_nodes.front(), links)) {
      // Checked before adding, so exactly 100,000 entries pass and one more fails the whole list
      // instead of cutting it short.
      if (entries.size() >= kMaxListEntries)
        return Err{fmt::format("比赛列表超过 {} 条，不予读取", kMaxListEntries)};
      entries.push_back(fmt::format("{}||{}||{}", name, addresses.at(a), date));
    }
  }
  return entries;
}

// Creates the competition folder if needed and reads its subfolders before the site is contacted,
// so a folder error is reported without any request.
Result<nlohmann::ordered_json> get_game_list(const fs::path& resource_base, const std::string& site_root) {
  fs::path folder = resource_base / fs::path(kMatchFolderRelative);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Err{fmt::format("Failed to create directory {}: {}", folder.string(), ec.message())};
  std::set<std::string> present;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    std::string quoted = folder.string();
    replace_all(quoted, "\\", "\\\\");
    return Err{fmt::format("Failed to read directory \"{}\": {}", quoted, ec.message())};
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    // Only real directories count as downloaded competitions; files and symbolic links are passed
    // over.
    if (!it->is_directory(sec) || it->is_symlink(sec)) continue;
    std::string n = it->path().filename().string();
    if (is_valid_utf8(n)) present.insert(n);
  }
  auto entries = crawl_match_list(site_root + "/hldcg/", site_root);
  if (!entries) return Err{entries.error()};
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const std::string& e : *entries) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    // Splits at each "||" and keeps empty fields, so "A||u||" still gives three parts with an
    // empty date.
    while (true) {
      std::size_t sep = e.find("||", at);
      parts.push_back(e.substr(at, sep == std::string::npos ? std::string::npos : sep - at));
      if (sep == std::string::npos) break;
      at = sep + 2;
    }
    // A name, address or date that itself contains "||" gives more than three parts, and its entry
    // is left out.
    if (parts.size() != 3) continue;
    nlohmann::ordered_json item;
    item["date"] = parts[2];
    item["name"] = parts[0];
    item["status"] = present.count(competition_folder_name(parts[0])) ? "success" : "idle";
    item["url"] = parts[1];
    out.push_back(std::move(item));
  }
  return out;
}

// Tries the plain name first, then numbers from 2: if "A.zt" exists the answer is "A(2).zt" with
// `changed` set. The base is shortened anew for each suffix, so the number is never cut off. The
// answer holds only for the moment of the check; the caller must still create the file
// exclusively.
UniquePath unique_game_path(const fs::path& folder, const std::string& base) {
  // A name that cannot be looked up (the folder unreadable, say) is answered too: writing
  // there then fails with the system's reason.
  auto taken = [](const fs::path& p) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link also counts as a taken name.
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
  };
  fs::path first = folder / (name_within_limit(base, ".zt") + ".zt");
  if (!taken(first)) return {first, false};
  for (unsigned long long n = 2;; ++n) {
    std::string suffix = fmt::format("({}).zt", n);
    fs::path p = folder / (name_within_limit(base, suffix) + suffix);
    if (!taken(p)) return {p, true};
  }
}

// Edits the text pair by pair. The main line, key "0_1_0" or "DhtmlXQ_movelist", fills the empty
// movelist tag; any other key becomes a DhtmlXQ_move_ line of its own. A movelist tag that already
// holds moves is left alone.
std::string assemble_dhtmlxq(std::string text, const std::string& value) {
  auto pairs = records::regex_find_all(reinterpret_cast<const pcre2_real_code_8*>(tag_pair_regex()), value);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    std::string key(pairs[i].groups[1]);
    std::string val(pairs[i].groups[2]);
    if (key == "0_1_0" || key == "DhtmlXQ_movelist") {
      replace_all(text, "[DhtmlXQ_movelist][/DhtmlXQ_movelist]", "[DhtmlXQ_movelist]" + val + "[/DhtmlXQ_movelist]");
      continue;
    }
    // The text is split and rejoined for each pair, because the place depends on the lines
    // inserted so far. The index i also counts the main line: with the main line at i = 0, the
    // next pair has i = 1 and goes in at index 3, as the fourth line of the new text.
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at <= text.size()) {
      std::size_t nl = text.find('\n', at);
      std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
      if (nl == std::string::npos) {
        // An empty rest after the last newline is no line, so a trailing newline disappears when
        // the lines are joined.
        if (!line.empty()) lines.push_back(std::move(line));
        break;
      }
      lines.push_back(std::move(line));
      at = nl + 1;
    }
    // Beyond the end of the text the line goes last.
    std::size_t where = std::min(i + 2, lines.size());
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(where),
                 fmt::format("[DhtmlXQ_move_{}]{}[/DhtmlXQ_move_{}]", key, val, key));
    std::string joined;
    for (std::size_t k = 0; k < lines.size(); ++k) {
      if (k) joined += '\n';
      joined += lines[k];
    }
    text = std::move(joined);
  }
  // Only an empty binit tag gets this value; a position given by the page is kept.
  replace_all(text, "[DhtmlXQ_binit][/DhtmlXQ_binit]",
              "[DhtmlXQ_binit]0919293949596979891777062646668600102030405060708012720323436383[/DhtmlXQ_binit]");
  return text;
}

// A missing title or div and failures to fetch or write are errors, which end the calling job. A
// page without a usable move list, or whose text does not parse as a game, answers ok and writes
// nothing.
Status parse_game_page(const std::string& url, const fs::path& folder, const std::string& site_root) {
  auto doc = fetch_html_document(url);
  if (!doc) return Err{doc.error()};
  static const Selector div_sel = must_parse("div#dhtmlxq_view"), title_sel = must_parse("title");
  const GumboNode* title = select_first(doc->root(), title_sel);
  if (!title) return Err{fmt::format("Title not found: {}", url)};
  std::string title_text = node_text(title);
  // The pattern runs over the serialized page because the move list sits in a script;
  // serialize_html writes script text unescaped, so the quotes are still there to match.
  std::string html = serialize_html(doc->root());
  auto values = records::regex_find_all(reinterpret_cast<const pcre2_real_code_8*>(movelist_regex()), html);
  if (values.empty()) return ok_status();
  // The file name is the part of the title before the first "-", or the whole title when there is
  // none.
  std::string base(trim_unicode(std::string_view(title_text).substr(0, title_text.find('-'))));
  const GumboNode* div = select_first(doc->root(), div_sel);
  if (!div) return Err{"Div not found"};
  std::string div_text = node_text(div);
  std::string first(values.front().groups[1]);
  if (trim_unicode(div_text).empty() || first.find("[/") == std::string::npos || div_text.find('_') == std::string::npos)
    return ok_status();
  auto game = records::parse_ubb_text(assemble_dhtmlxq(std::move(div_text), first));
  if (!game) return ok_status();
  // The folder is opened only once a game has been parsed, since get_game_list reports a
  // competition as "success" as soon as its folder exists.
  if (auto made = files::open_write_folder(files::record_write_root(), folder, files::Reach::anywhere, true); !made)
    return Err{made.error()};
  auto guess = records::infer_result_from_text(game->title);
  if (guess) {
    // The guess from the title only fills empty fields; what the page states wins.
    if (game->red_player.empty()) game->red_player = guess->red_player;
    if (game->black_player.empty()) game->black_player = guess->black_player;
    if (game->result.empty()) {
      switch (guess->result) {
        case 1: game->result = "1-0"; break;
        case 2: game->result = "0-1"; break;
        case 3: game->result = "1/2-1/2"; break;
        default: game->result = "*";
      }
    }
  }
  std::string file_base = safe_name(base);
  std::string original_title = game->title;
  // The file is created only where none exists, so two jobs writing into one folder never
  // overwrite each other's games: a name taken between the check and the creation is
  // passed over for the next one.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    UniquePath target = unique_game_path(folder, file_base);
    // A numbered file carries its number in the title as well, for example "A(2)". The original
    // title is put back otherwise, because an earlier attempt may have changed it.
    if (target.changed) game->title = target.path.stem().string();
    else game->title = original_title;
    auto bytes = files::game_file_bytes(*game, "zt");
    if (!bytes) return Err{bytes.error()};
    auto written = files::write_file_replacing(target.path, *bytes, true);
    if (written) {
      if (target.changed) progress_line("同名棋谱已存在，另存为：{}", target.path.filename().string());
      return ok_status();
    }
    // Only a name that another writer took meanwhile is worth the next try.
    std::error_code sec;
    if (fs::symlink_status(target.path, sec).type() == fs::file_type::not_found || sec) return Err{written.error()};
  }
  return Err{"无法选出空闲的文件名"};
}

// Runs in the calling thread, one page after another, and sends one event on whichever path it
// ends. The first page that fails stops the job; games written before it stay on disk.
void download_match_games(const DownloadJob& job) {
  if (auto made = files::open_write_folder(files::record_write_root(), job.folder.parent_path(), files::Reach::anywhere, true);
      !made)
    return send_download_event(job.events, "error", fmt::format("{}创建目录失败：{}", job.name, made.error()));
  auto fail = [&](const std::string& why) {
    send_download_event(job.events, "error", fmt::format("{}下载失败：{}", job.name, why));
  };
  auto doc = fetch_html_document(job.url);
  if (!doc) return fail(doc.error());
  static const Selector a_sel = must_parse("a");
  std::vector<std::string> links;
  for (const GumboNode* a : select_all(doc->root(), a_sel)) {
    if (trimmed_text(a) != "谱") continue;
    if (auto href = attribute(a, "href")) links.push_back(*href);
  }
  progress_line("提取的链接数量: {}", links.size());
  std::vector<std::string> addresses;
  std::set<std::string> seen;
  std::size_t followed = 0;
  for (const auto& h : links) {
    // A relative link that, put behind the site root, names another site ("@host:port/…",
    // ".other.example/…"), and any address with user information, is not followed.
    auto abs = page_link(job.site_root, h);
    if (!abs) {
      progress_line("跳过指向其他站点或带用户信息的链接: {}", h);
      continue;
    }
    ++followed;
    // The set only detects repeats; the vector keeps the order of the page. With five links, one
    // refused and two alike, `followed` is 4 and three addresses remain.
    if (seen.insert(*abs).second) addresses.push_back(std::move(*abs));
  }
  if (addresses.size() != followed) progress_line("链接去重：{} -> {} 个", followed, addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    progress_line("正在下载 ({}/{}): {}", i + 1, addresses.size(), addresses[i]);
    auto r = parse_game_page(addresses[i], job.folder, job.site_root);
    if (!r) return fail(r.error());
    // Pauses between requests, but not after the last page, so the success event is not delayed.
    if (i + 1 < addresses.size()) std::this_thread::sleep_for(job.pause);
  }
  send_download_event(job.events, "success", fmt::format("{}下载成功！", job.name));
}

}  // namespace zentho::webimport
