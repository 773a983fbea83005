// Template parts of the argument reader: strict decoding of the argument types.
#pragma once

#include <limits>
#include <type_traits>

namespace zentho::app {

// The JSON reader's wording of a mismatch: "invalid type: string \"x\", expected a boolean".
std::string describe_json_value(const Json& v);
std::string invalid_type(const Json& v, std::string_view expected);
std::string invalid_value(const Json& v, std::string_view expected);

template <>
struct ArgDecoder<std::string> {
  static Result<std::string> decode(const Json& v) {
    if (!v.is_string()) return Err{invalid_type(v, "a string")};
    return v.get<std::string>();
  }
};

template <>
struct ArgDecoder<bool> {
  static Result<bool> decode(const Json& v) {
    if (!v.is_boolean()) return Err{invalid_type(v, "a boolean")};
    return v.get<bool>();
  }
};

// Integers must be JSON integers within the type's range.
template <class T>
struct ArgDecoder<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr std::string_view name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else return "an integer";
  }
  static Result<T> decode(const Json& v) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return Err{invalid_value(v, name())};
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      auto s = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (s < 0) return Err{invalid_value(v, name())};
        if (static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return Err{invalid_value(v, name())};
      } else {
        if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            s > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          return Err{invalid_value(v, name())};
      }
      return static_cast<T>(s);
    }
    return Err{invalid_type(v, name())};
  }
};

// Any JSON value.
template <>
struct ArgDecoder<Json> {
  static Result<Json> decode(const Json& v) { return v; }
};

// A list of texts.
template <>
struct ArgDecoder<std::vector<std::string>> {
  static Result<std::vector<std::string>> decode(const Json& v) {
    if (!v.is_array()) return Err{invalid_type(v, "a sequence")};
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      if (!e.is_string()) return Err{invalid_type(e, "a string")};
      out.push_back(e.get<std::string>());
    }
    return out;
  }
};

// A byte list: a JSON array of numbers 0 to 255.
template <>
struct ArgDecoder<Bytes> {
  static Result<Bytes> decode(const Json& v) {
    if (!v.is_array()) return Err{invalid_type(v, "a sequence")};
    Bytes out;
    out.reserve(v.size());
    for (const auto& e : v) {
      auto b = ArgDecoder<std::uint8_t>::decode(e);
      if (!b) return Err{b.error()};
      out.push_back(*b);
    }
    return out;
  }
};

// A list of records R.
template <class R>
struct ArgDecoder<std::vector<R>, std::enable_if_t<!std::is_same_v<R, std::string> &&
                                                   !std::is_same_v<R, std::uint8_t>>> {
  static Result<std::vector<R>> decode(const Json& v) {
    if (!v.is_array()) return Err{invalid_type(v, "a sequence")};
    std::vector<R> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      auto r = ArgDecoder<R>::decode(e);
      if (!r) return Err{r.error()};
      out.push_back(std::move(r).value());
    }
    return out;
  }
};

template <class T>
Result<T> ArgReader::required(std::string_view key) const {
  bool bytes = false;
  const Json* v = lookup(key, &bytes);
  if (bytes) return Err{bytes_payload(key)};
  if (!v) return Err{missing_key(key)};
  if (auto dup = repeated_key(key, !std::is_same_v<T, Json>)) return Err{bad_value(key, *dup)};
  if (auto nul = nul_in_path_value(key, *v)) return Err{std::move(*nul)};
  auto r = ArgDecoder<T>::decode(*v);
  if (!r) return Err{bad_value(key, r.error())};
  return r;
}

template <class T>
Result<std::optional<T>> ArgReader::optional(std::string_view key) const {
  bool bytes = false;
  const Json* v = lookup(key, &bytes);
  if (bytes) return Err{bytes_payload(key)};
  if (auto dup = repeated_key(key, !std::is_same_v<T, Json>); dup && v) return Err{bad_value(key, *dup)};
  if (!v || v->is_null()) return std::optional<T>{};
  if (auto nul = nul_in_path_value(key, *v)) return Err{std::move(*nul)};
  auto r = ArgDecoder<T>::decode(*v);
  if (!r) return Err{bad_value(key, r.error())};
  return std::optional<T>(std::move(r).value());
}

template <class T>
Result<std::shared_ptr<T>> ArgReader::state(std::string_view param) const {
  auto s = states_.template get<T>();
  if (!s) return Err{missing_state(param)};
  return s;
}

}  // namespace zentho::app

// Reads one argument into a local, or answers the call with its error text.
#define ZENTHO_ARG(var, expr)                         \
  auto var##_result_ = (expr);                        \
  if (!var##_result_) return ::zentho::app::Reply::fail(var##_result_.error()); \
  auto var = std::move(var##_result_).value()
