#include "common/json_text.h"

#include <ostream>
#include <streambuf>
#include <unordered_set>
#include <utility>

namespace zentho {

namespace {

// nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
std::string without_library_prefix(std::string m) {
  if (m.rfind("[json.exception.", 0) == 0) {
    if (auto close = m.find("] "); close != std::string::npos) m.erase(0, close + 2);
  }
  return m;
}

// Line and column (both from 1, the column in bytes) of byte `pos` (counted from 1).
std::pair<std::size_t, std::size_t> byte_position(std::string_view text, std::size_t pos) {
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i + 1 < pos && i < text.size(); ++i)
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  return {line, pos > line_start ? pos - line_start : 1};
}

// Our reader's words for an unpaired surrogate escape, in place of the library's text (which
// names code point ranges): a trailing half alone, a leading half not followed by an escape,
// or followed by one that is no trailing half.
std::optional<std::string> surrogate_error(std::string_view text, const std::string& message, std::size_t byte) {
  const char* what = nullptr;
  if (message.find("surrogate U+DC00..U+DFFF must follow") != std::string::npos) {
    what = "lone leading surrogate in hex escape";
  } else if (message.find("surrogate U+D800..U+DBFF must be followed") != std::string::npos) {
    // The library stops at the first byte after the leading half that is not "\u", or at the
    // last of the second escape's four digits.
    std::size_t last = byte - 1;
    bool escape_follows = byte >= 6 && last < text.size() && text[last - 5] == '\\' && text[last - 4] == 'u';
    what = escape_follows ? "invalid unicode code point" : "unexpected end of hex escape";
  } else {
    return std::nullopt;
  }
  auto [line, column] = byte_position(text, byte);
  return std::string(what) + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Line and column (both from 1, the column in bytes) of the bracket that opens nesting
// level `depth`, found by a scan that skips strings.
std::pair<std::size_t, std::size_t> deep_bracket_position(std::string_view text, std::size_t depth) {
  std::size_t level = 0, line = 1, line_start = 0;
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '\n') {
      ++line;
      line_start = i + 1;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++level >= depth) return {line, i - line_start + 1};
    } else if (c == ']' || c == '}') {
      if (level > 0) --level;
    }
  }
  return {line, text.size() - line_start + 1};
}

// The library's document builder behind a depth count and a record of repeated keys.
template <class J>
class LimitedBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  LimitedBuilder(J& root, const JsonReadOptions& options, std::string_view text)
      : dom_(root, false), options_(options), text_(text) {}

  bool null() { return value() && dom_.null(); }
  bool boolean(bool v) { return value() && dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return value() && dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return value() && dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return value() && dom_.number_float(v, s); }
  bool string(string_t& v) { return value() && dom_.string(v); }
  bool binary(binary_t& v) { return value() && dom_.binary(v); }

  bool start_object(std::size_t n) {
    if (!value() || !enter()) return false;
    frames_.push_back(Frame{true, {}, {}, 0});
    return dom_.start_object(n);
  }
  bool key(string_t& k) {
    Frame& f = frames_.back();
    if (!f.keys.insert(k).second) {
      if (options_.refuse_duplicates) {
        error_ = duplicate_field_text(k);
        return false;
      }
      if (options_.duplicates) options_.duplicates->push_back({path(), k});
    }
    f.current = k;
    return dom_.key(k);
  }
  bool end_object() {
    frames_.pop_back();
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    if (!value() || !enter()) return false;
    frames_.push_back(Frame{false, {}, {}, 0});
    return dom_.start_array(n);
  }
  bool end_array() {
    frames_.pop_back();
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t byte, const std::string&, const nlohmann::detail::exception& ex) {
    std::string message = without_library_prefix(ex.what());
    error_ = surrogate_error(text_, message, byte).value_or(std::move(message));
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    bool object;
    std::unordered_set<string_t> keys;  // objects: the keys seen so far
    string_t current;                   // objects: the key of the value being read
    std::size_t next_index;             // arrays: the index of the next element
  };

  // Every value inside an array takes the next index.
  bool value() {
    if (!frames_.empty() && !frames_.back().object) {
      frames_.back().current = std::to_string(frames_.back().next_index++);
    }
    return true;
  }
  bool enter() {
    if (++depth_ >= options_.depth_limit) {
      too_deep_ = true;
      return false;
    }
    return true;
  }
  // The path to the innermost open object.
  std::vector<std::string> path() const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i + 1 < frames_.size(); ++i) out.push_back(frames_[i].current);
    return out;
  }

  nlohmann::detail::json_sax_dom_parser<J> dom_;
  const JsonReadOptions& options_;
  std::string_view text_;
  std::vector<Frame> frames_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
  std::string error_;
};

template <class J>
Result<J> read_any(std::string_view text, const JsonReadOptions& options) {
  J root;
  LimitedBuilder<J> builder(root, options, text);
  bool ok = J::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true);
  if (ok) return root;
  if (builder.too_deep()) {
    auto [line, column] = deep_bracket_position(text, options.depth_limit);
    return Err{"recursion limit exceeded at line " + std::to_string(line) + " column " + std::to_string(column)};
  }
  if (!builder.error().empty()) return Err{builder.error()};
  return Err{"invalid JSON"};
}

// Keeps what is written while it fits; a write beyond the bound fails the stream.
class BoundedBuffer final : public std::streambuf {
 public:
  explicit BoundedBuffer(std::size_t max_bytes) : max_(max_bytes) {}
  std::string& text() { return text_; }
  bool overflowed() const { return overflowed_; }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (overflowed_ || static_cast<std::size_t>(n) > max_ - text_.size()) {
      overflowed_ = true;
      return 0;
    }
    text_.append(s, static_cast<std::size_t>(n));
    return n;
  }

 private:
  std::size_t max_;
  std::string text_;
  bool overflowed_ = false;
};

template <class J>
std::optional<std::string> dump_within(const J& value, int indent, std::size_t max_bytes) {
  BoundedBuffer buf(max_bytes);
  std::ostream out(&buf);
  // dump()'s own writer; text that is no valid UTF-8 is written with U+FFFD in its place.
  nlohmann::detail::serializer<J> writer(nlohmann::detail::output_adapter<char>(out), ' ',
                                         nlohmann::json::error_handler_t::replace);
  writer.dump(value, indent > 0, false, indent > 0 ? static_cast<unsigned>(indent) : 0u);
  if (buf.overflowed()) return std::nullopt;
  return std::move(buf.text());
}

}  // namespace

std::string duplicate_field_text(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }

Result<nlohmann::json> read_json(std::string_view text, const JsonReadOptions& options) {
  return read_any<nlohmann::json>(text, options);
}

Result<nlohmann::ordered_json> read_ordered_json(std::string_view text, const JsonReadOptions& options) {
  return read_any<nlohmann::ordered_json>(text, options);
}

std::optional<std::string> dump_json_within(const nlohmann::json& value, int indent, std::size_t max_bytes) {
  return dump_within(value, indent, max_bytes);
}

std::optional<std::string> dump_json_within(const nlohmann::ordered_json& value, int indent,
                                            std::size_t max_bytes) {
  return dump_within(value, indent, max_bytes);
}

}  // namespace zentho
