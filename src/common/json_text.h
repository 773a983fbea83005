#pragma once
// Reading JSON that comes from outside (the command channel, zentho-invoke, store files, the
// settings editor) and writing it back within a size bound.
//
// Values are built without recursion and their nesting is limited before they are built, so
// that copying, comparing or printing a value read here (all of which recurse per level in
// nlohmann::json) stays shallow. Repeated object keys are reported, so that strict readers
// can refuse them instead of silently taking the last value.

#include "common/result.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentho {

// Nesting at which a value is refused: 128 means that at most 127 levels of arrays and
// objects are read (the strict readers' limit, also that of the command channel).
inline constexpr std::size_t kJsonDepthLimit = 128;
// The limit for store files: above the channel's, so everything a page could store through
// the channel (one level below the file's own object) reads back.
inline constexpr std::size_t kJsonFileDepthLimit = 512;

// A key that occurs more than once in one object. `path` leads from the top to that object:
// object keys, and array indices in decimal.
struct JsonDuplicateKey {
  std::vector<std::string> path;
  std::string key;
};

struct JsonReadOptions {
  std::size_t depth_limit = kJsonDepthLimit;
  // Filled with every repeated key (the value read is the last one), when given.
  std::vector<JsonDuplicateKey>* duplicates = nullptr;
  // A repeated key fails the reading with "duplicate field `<key>`".
  bool refuse_duplicates = false;
};

// The whole text as one JSON value (surrounding white space allowed). Failures are texts:
// the parser's message without the library's "[json.exception...]" prefix, or
// "recursion limit exceeded at line L column C" naming the bracket that went too deep.
Result<nlohmann::json> read_json(std::string_view text, const JsonReadOptions& options = {});
Result<nlohmann::ordered_json> read_ordered_json(std::string_view text,
                                                 const JsonReadOptions& options = {});

// The strict readers' text for a repeated key.
std::string duplicate_field_text(std::string_view key);

// The text of value.dump(indent) (indent <= 0: compact; text that is no valid UTF-8 written
// with U+FFFD) when it takes at most `max_bytes` bytes, else nothing. Never holds more than
// `max_bytes` of output.
std::optional<std::string> dump_json_within(const nlohmann::json& value, int indent,
                                            std::size_t max_bytes);
std::optional<std::string> dump_json_within(const nlohmann::ordered_json& value, int indent,
                                            std::size_t max_bytes);

}  // namespace zentho
