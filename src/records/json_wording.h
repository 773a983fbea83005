#pragma once
// The wording of JSON mismatches in the usual style of typed decoders
// ("invalid type: integer `5`, expected a string"), shared by the readers of
// records that arrive as JSON at the command boundary.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zentho::records {

// How a value is named in the texts: null, boolean `true`, integer `5`,
// floating point `1.5`, string "x", sequence, map.
std::string describe_json_value(const nlohmann::json& v);

// "invalid type: <value>, expected <what>"
std::string json_invalid_type(const nlohmann::json& v, std::string_view expected);
// "invalid value: <value>, expected <what>"
std::string json_invalid_value(const nlohmann::json& v, std::string_view expected);
// "invalid length <n>, expected <what>"
std::string json_invalid_length(std::size_t n, std::string_view expected);
// "missing field `<key>`"
std::string json_missing_field(std::string_view key);

}  // namespace zentho::records
