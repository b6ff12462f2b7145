#pragma once
// SHA-256 (FIPS 180-4) of a firmware file, so a user (or a vendor's page) can pin the
// exact file to be written by its published digest. Pure functions, no state.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korbex {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The digest of count bytes (none when count is 0).
Sha256Digest Sha256(const std::uint8_t* bytes, std::size_t count);

// 64 lower-case hex digits.
std::string Sha256Hex(const Sha256Digest& digest);

// Reads 64 hex digits (either case, nothing else) into digest. False, digest
// untouched, for anything else.
bool ParseSha256Hex(std::string_view text, Sha256Digest& digest);

}  // namespace korbex
