// Small OpenSSL wrappers for devplane: request signatures, identifiers and claim codes.
// Deliberately written against OpenSSL directly so that devplane shares nothing with the
// agent's own client code.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace devplane {

// HMAC-SHA256 of message under key, as 64 lowercase hexadecimal characters.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// Compares two texts without an early exit on the first difference (lengths are not secret).
bool constant_time_equal(std::string_view a, std::string_view b);

// `bytes` random bytes as lowercase hexadecimal.
std::string random_hex(std::size_t bytes);

// `length` random characters from A-Z and 0-9.
std::string random_code(std::size_t length);

}  // namespace devplane
