#pragma once
// The user's own sounds in resources/自定义音效: the listing the board picks its sounds from,
// and one sound file as a data URL. Only regular files inside the sound folder are read, so
// the page cannot read other files through the data-URL command.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace zentho::skins {

namespace fs = std::filesystem;

inline constexpr const char* kSoundFolderRelative = "resources/自定义音效";
inline constexpr const char* kSoundFolderName = "自定义音效";
// A sound is read whole on the main thread and sent as text: 32 MiB at most.
inline constexpr std::size_t kSoundFileLimit = 32u << 20;

// resources/自定义音效 below the resource base, else 自定义音效 in the roaming data folder.
Result<fs::path> sound_folder(const fs::path& resource_base, const fs::path& roaming_data);

// The MIME type of an extension (lower case, no dot); "audio/mpeg" for anything else.
const char* audio_mime_type(std::string_view extension);

// get_custom_audio_files: the sound files of the folder (created when missing), listing order.
Result<nlohmann::ordered_json> get_custom_audio_files(const fs::path& folder);

// get_audio_base64: { dataUrl, fileName, mimeType } of a regular file inside `folder`.
Result<nlohmann::ordered_json> get_audio_base64(const fs::path& folder, const std::string& path,
                                                std::size_t limit = kSoundFileLimit);

// Standard Base64 with padding.
std::string base64_encode(std::string_view bytes);

}  // namespace zentho::skins
