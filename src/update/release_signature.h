#pragma once
// The release signature check shared by the program and the updater (which links nothing of
// ours but this and libcrypto): a detached Ed25519 signature over the whole release file,
// checked against the public key compiled in.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zentho::update {

// MD5 of the bytes as 32 lower-case hex digits (the digest a release is named and listed by);
// nothing when libcrypto fails.
std::optional<std::string> md5_hex(std::string_view data);

// The raw 32-byte key of 64 hex digits; empty when the text is not that.
std::string release_key_from_hex(std::string_view hex);

// The key of ZENTHO_RELEASE_PUBLIC_KEY, raw; empty when the build has none.
std::string compiled_release_public_key();

// Whether `signature` (64 raw bytes) is the Ed25519 signature of `data` by `public_key` (32
// raw bytes). Any other size is a failed check.
bool verify_release_signature(std::string_view data, std::string_view signature, std::string_view public_key);

}  // namespace zentho::update
