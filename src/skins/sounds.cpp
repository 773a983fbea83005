/*
 * Locates the folder of the user's sounds, lists the audio files in it and turns one file into a
 * data URL. Listing and reading share no state: a path from get_custom_audio_files can be handed
 * to get_audio_base64, which checks it afresh against the folder. Both work on the lower-cased
 * extension, so "Ding.MP3" and "ding.mp3" are treated alike. Failures come back as Err texts.
 */
#include "skins/sounds.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "skins/skin_download.h"
#include "common/utf8.h"

namespace zentho::skins {

namespace {

std::string os_error(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }
std::string os_error(const std::error_code& ec) { return os_error(ec.value()); }

// The text after the last dot, lower case; none without a dot or with only a leading one.
std::string lower_extension(const std::string& name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

bool is_sound_extension(const std::string& ext) {
  static const char* kExts[] = {"mp3", "wav", "ogg", "m4a", "aac", "flac"};
  for (const char* e : kExts)
    if (ext == e) return true;
  return false;
}

// `inner` lies below `outer` (both canonical).
bool lies_below(const fs::path& inner, const fs::path& outer) {
  // Whole path components are compared, so /a/sounds2 is not below /a/sounds, as a plain text
  // prefix test would have it.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  // A path equal to `outer` has no component left here and is refused.
  return i != inner.end();
}

}  // namespace

Result<fs::path> sound_folder(const fs::path& resource_base, const fs::path& roaming_data) {
  if (!resource_base.empty()) return resource_base / fs::u8path(kSoundFolderRelative);
  if (!roaming_data.empty()) return roaming_data / fs::u8path(kSoundFolderName);
  return Err{"Error resolving audio directory: no application data folder"};
}

const char* audio_mime_type(std::string_view ext) {
  if (ext == "wav") return "audio/wav";
  if (ext == "ogg") return "audio/ogg";
  if (ext == "m4a") return "audio/mp4";
  if (ext == "aac") return "audio/aac";
  if (ext == "flac") return "audio/flac";
  return "audio/mpeg";
}

std::string base64_encode(std::string_view in) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Where char is signed, bytes above 0x7F are negative; without the cast their sign bits would
  // overwrite the neighbouring bytes in v.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (std::size_t rest = in.size() - i; rest > 0) {
    // Missing bytes count as zero and '=' stands in for their digits: "M" gives v = 0x4D0000,
    // digits 19 and 16, hence "TQ=="; "Ma" gives "TWE=".
    unsigned v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<nlohmann::ordered_json> get_custom_audio_files(const fs::path& folder) {
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    fs::create_directories(folder, ec);
    if (ec) return Err{"Error creating audio directory: " + os_error(ec)};
  }
  if (!fs::is_directory(folder, ec)) return Err{"Audio path is not a directory"};
  fs::directory_iterator it(folder, ec), end;
  if (ec) return Err{"Error reading audio directory: " + os_error(ec)};
  auto out = nlohmann::ordered_json::array();
  for (; it != end; it.increment(ec)) {
    if (ec) return Err{"Error reading directory entry: " + os_error(ec)};
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;  // a link counts by its target
    std::string name = it->path().filename().string();
    // Tested before the extension, so one regular file with a name that is not UTF-8 ends the
    // whole listing with an error, even if it is no sound.
    if (!is_valid_utf8(name)) return Err{"Invalid file name"};
    std::string ext = lower_extension(name);
    if (!is_sound_extension(ext)) continue;
    nlohmann::ordered_json e;
    e["extension"] = ext;
    e["name"] = name;
    // The file name has passed the UTF-8 test, but the folder part has not, and JSON text must be
    // UTF-8.
    e["path"] = to_valid_utf8((folder / it->path().filename()).string());
    out.push_back(std::move(e));
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops and the error
  // is picked up here; without this a partial list would pass as complete.
  if (ec) return Err{"Error reading directory entry: " + os_error(ec)};
  return out;
}

Result<nlohmann::ordered_json> get_audio_base64(const fs::path& folder, const std::string& path,
                                                std::size_t limit) {
  fs::path p(path);
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (ec || !fs::exists(st)) return Err{"Audio file not found: " + path};
  if (!fs::is_regular_file(st)) return Err{"Path is not a file: " + path};
  // Only files of the sound folder: links are resolved before the comparison.
  fs::path real = fs::canonical(p, ec);
  std::error_code ec2;
  fs::path root = fs::canonical(folder, ec2);
  if (ec || ec2 || !lies_below(real, root)) return Err{"Audio file is outside the sound folder: " + path};
  bool too_large = false;
  // Reads the resolved path, the one that was compared with the folder, rather than the path as
  // given.
  auto read = read_file_capped(real, limit, &too_large);
  if (!read) {
    if (!too_large) return Err{"Error reading audio file: " + read.error()};
    return Err{fmt::format("Audio file too large: {} ({} bytes, at most {})", path, fs::file_size(real, ec), limit)};
  }
  std::string_view bytes(reinterpret_cast<const char*>(read->data()), read->size());
  std::string name = p.filename().string();
  // Name and type come from the path as given, not from a link's target. A name that is not UTF-8
  // yields no extension, so the type falls back to "audio/mpeg" and the file name to "unknown".
  std::string ext = is_valid_utf8(name) ? lower_extension(name) : std::string{};
  const char* mime = audio_mime_type(ext);
  nlohmann::ordered_json out;
  out["dataUrl"] = fmt::format("data:{};base64,{}", mime, base64_encode(bytes));
  out["fileName"] = (name.empty() || !is_valid_utf8(name)) ? std::string("unknown") : name;
  out["mimeType"] = mime;
  return out;
}

}  // namespace zentho::skins
