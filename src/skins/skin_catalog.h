#pragma once
// The skin catalogue document: its records, the strict reader with the usual wording of
// typed JSON decoders (message, then " at line L column C"), and the error text with the
// line excerpt and repair hint that the skin market shows for a document that did not parse.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zentho::skins {

struct SkinEntry {
  std::string name;
  std::string author;
  std::string url;
  std::string cover;
  std::optional<std::string> cover_local;
  bool installed = false;
};

struct SkinManifest {
  std::vector<SkinEntry> boards;
  std::vector<SkinEntry> pieces;
};

// Where and why the reader stopped.
struct ManifestError {
  std::string message;
  std::size_t line = 1;
  std::size_t column = 0;
  // message + " at line L column C"
  std::string text() const;
};

// The whole text as a catalogue (only space, tab, CR and LF around it; no byte-order mark).
std::variant<SkinManifest, ManifestError> parse_skin_manifest(std::string_view text);

// "皮肤清单格式不对（<label>）：<error>", the excerpt of the error's line and at most one hint.
std::string manifest_error_hint(std::string_view text, const ManifestError& error,
                                std::string_view label);

}  // namespace zentho::skins
