// The online fallback of parse_img: the picture as PNG in a multipart form, POSTed to the
// service's /api/board_recognition, its JSON answer read for data.fen.
#include "recognition/board_recognition.h"

#include "common/json_text.h"
#include "records/chess_board.h"

#include <curl/curl.h>

#include <mutex>
#include <sstream>

#include <fmt/format.h>

namespace zentho::recognition {

OnlineService configured_online_service() { return OnlineService{ZENTHO_RECOGNITION_URL}; }

namespace {

// The answer is a small JSON text; anything longer is cut off and fails to parse.
constexpr std::size_t kMaxAnswerBytes = 1 << 20;

// libcurl may call this many times for one answer. Returning 0 for a non-empty chunk makes the
// transfer itself fail, so an answer over the limit ends at the result check after the transfer
// and is not read as JSON.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  const std::size_t len = size * n;
  if (out->size() + len > kMaxAnswerBytes) return 0;
  out->append(data, len);
  return len;
}

// Lets an origin ending in one or more slashes join the path with exactly one slash between them.
std::string trim_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Result<std::string> recognize_online(const Image& image, const OnlineService& online) {
  if (online.origin.empty()) return Err{kOnlineNotConfiguredText};
  auto png = encode_png(image);
  if (!png) return Err{"图片编码失败：" + png.error()};
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) return Err{"无法创建 HTTP 客户端"};
  std::string body;
  char error[CURL_ERROR_SIZE] = {0};
  curl_mime* form = curl_mime_init(curl);
  curl_mimepart* part = curl_mime_addpart(form);
  curl_mime_name(part, "image");
  curl_mime_filename(part, "clipboard.png");
  curl_mime_type(part, "image/png");
  curl_mime_data(part, reinterpret_cast<const char*>(png->data()), png->size());
  const std::string url = trim_slashes(online.origin) + "/api/board_recognition";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, form);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, online.connect_timeout_s);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, online.timeout_s);
  // Timeouts must work without signals, because signals are not safe when several threads use
  // libcurl.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // An HTTP status of 400 or above becomes a transfer error, so an error page is not mistaken for
  // an answer.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  // The buffer starts zeroed, so an empty text after a failure means libcurl wrote no detail and
  // the generic text of the code is used.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(curl);
  // The handle refers to the form during the transfer, so the form is freed only afterwards. The
  // error text and URL are locals of this function and stay readable after the cleanup.
  curl_mime_free(form);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    std::string text = error[0] ? error : curl_easy_strerror(rc);
    return Err{fmt::format("{} ({})", text, url)};
  }
  auto parsed = read_json(body);
  if (!parsed) return Err{"在线识别响应无效：" + parsed.error()};
  const nlohmann::json& j = *parsed;
  std::string fen;
  // Each level is tested before it is indexed: a const json object must not be indexed by a
  // missing key, and reading a non-string as a string throws.
  if (j.is_object() && j.contains("data") && j["data"].is_object() && j["data"].contains("fen") &&
      j["data"]["fen"].is_string()) {
    fen = j["data"]["fen"].get<std::string>();
  } else {
    std::string message = "识别失败";
    if (j.is_object() && j.contains("message") && j["message"].is_string()) message = j["message"].get<std::string>();
    return Err{"在线识别未返回局面：" + message};
  }
  // A FEN of one field holds only the placement, so red to move (" w") is added before parsing.
  // With two or more fields the text stays as the service sent it.
  std::istringstream fields(fen);
  std::string field;
  int count = 0;
  while (fields >> field) ++count;
  if (count == 1) fen += " w";
  auto board = records::parse_fen_board(fen);
  if (!board) return Err{"在线识别返回了无效局面"};
  // The caller gets the parsed board written out again, not the service's own text.
  return records::board_to_fen(*board);
}

}  // namespace zentho::recognition
