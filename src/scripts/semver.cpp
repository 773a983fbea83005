/*
 * Parses version text into a Version and puts two versions in a total order. parse_version cuts
 * off the build part, then the pre-release part, and hands the pieces to number and identifiers;
 * one bad piece makes the whole result empty. compare_versions goes from the numbers to the two
 * lists, which compare_lists settles identifier by identifier.
 */
#include "scripts/semver.h"

#include <algorithm>

namespace zentho::scripts {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// A lone 0 is a number, but 01 and the empty string are refused.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned arithmetic wraps silently: 18446744073709551615
    // still passes, and the same number ending in 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// An empty piece fails the character check, so a..b, a trailing dot and an empty list are all
// refused.
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool pre_release) {
  std::vector<std::string> out;
  while (true) {
    auto dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    if (!identifier_chars(id)) return std::nullopt;
    // Applies to digit-only identifiers: rc.01 is refused, while rc.0 and rc.0a pass.
    if (pre_release && all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

// Digit strings of any length by value.
std::strong_ordering by_value(std::string_view a, std::string_view b) {
  auto strip = [](std::string_view s) {
    while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
    return s;
  };
  a = strip(a);
  b = strip(b);
  // Without leading zeros the longer string is the larger number, and at equal length text order
  // is number order. So 10 comes after 9, and no length can overflow.
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                   bool build) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool na = all_digits(a[i]);
    bool nb = all_digits(b[i]);
    std::strong_ordering c = std::strong_ordering::equal;
    if (na && nb) {
      c = by_value(a[i], b[i]);
      // Build identifiers may carry leading zeros: at equal value the shorter text first.
      if (c == 0 && build) c = a[i].size() <=> b[i].size();
    } else if (na != nb) {
      // Numbers rank below text: 1.0.0-1 comes before 1.0.0-alpha.
      c = na ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = a[i].compare(b[i]) <=> 0;
    }
    if (c != 0) return c;
  }
  // The shared part is equal, so the longer list is greater: alpha comes before alpha.1.
  return a.size() <=> b.size();
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  std::string_view build;
  bool has_build = false;
  // The plus is looked for first because build text may contain dashes: in 1.0.0+a-b the dash
  // starts no pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    build = text.substr(plus + 1);
    text = text.substr(0, plus);
    has_build = true;
  }
  std::string_view pre;
  // Tells 1.0.0- from 1.0.0: the first has an empty pre-release text and must be refused.
  bool has_pre = false;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    has_pre = true;
  }
  Version v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = number(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    text = i < 2 ? text.substr(dot + 1) : std::string_view{};
  }
  if (has_pre) {
    auto ids = identifiers(pre, true);
    if (!ids) return std::nullopt;
    v.pre = std::move(*ids);
  }
  if (has_build) {
    auto ids = identifiers(build, false);
    if (!ids) return std::nullopt;
    v.build = std::move(*ids);
  }
  return v;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A pre-release comes before its release: 1.0.0-rc is less than 1.0.0.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_lists(a.pre, b.pre, false); c != 0) return c;
  // The other way round for build text: 1.0.0 is less than 1.0.0+1.
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  return compare_lists(a.build, b.build, true);
}

}  // namespace zentho::scripts
