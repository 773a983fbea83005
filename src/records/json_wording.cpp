#include "records/json_wording.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace zentho::records {

namespace {

// A text as the decoders quote it: in double quotes, with \" \\ \n \r \t \0
// and other control characters escaped.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// The shortest decimal form that reads back as the same number, never in
// exponent form, with ".0" added when it has no fraction: 1.0, 100.0,
// 10000000000000000.0, 0.00000015.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[400];  // the longest fixed form of a double is about 330 characters
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string describe_json_value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null: return "null";
    case T::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case T::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case T::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case T::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
    case T::string: return "string " + quoted(v.get_ref<const std::string&>());
    case T::array: return "sequence";
    case T::object: return "map";
    case T::binary: return "byte array";
    default: return "value";
  }
}

std::string json_invalid_type(const nlohmann::json& v, std::string_view expected) {
  return "invalid type: " + describe_json_value(v) + ", expected " + std::string(expected);
}

std::string json_invalid_value(const nlohmann::json& v, std::string_view expected) {
  return "invalid value: " + describe_json_value(v) + ", expected " + std::string(expected);
}

std::string json_invalid_length(std::size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

std::string json_missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

}  // namespace zentho::records
