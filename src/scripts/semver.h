#pragma once
// Complete semantic versions (MAJOR.MINOR.PATCH[-pre][+build]) and their order: Semantic
// Versioning 2.0.0 precedence, then the build metadata as a final tie-break, so two versions
// are equal only when they are the same version.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentho::scripts {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;
};

// The version the text holds, or nothing when it is not a complete semantic version.
std::optional<Version> parse_version(std::string_view text);

std::strong_ordering compare_versions(const Version& a, const Version& b);

}  // namespace zentho::scripts
