#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The few cryptographic pieces the stand-in needs, all from OpenSSL's libcrypto.
namespace ostrilo::devbackend::crypto {

// `count` bytes from the operating system's random source. Aborts when none is available: a
// stand-in that cannot make unguessable tokens must not hand out guessable ones.
std::string random_bytes(std::size_t count);

// A random version-4 UUID in its canonical lower-case form.
std::string random_uuid();

// A random text of URL-safe characters carrying `bytes` bytes of randomness.
std::string random_token(std::size_t bytes);

std::string base64url(std::string_view bytes);
std::string hex(std::string_view bytes);

// SHA-256 of the text, as lower-case hexadecimal. Tokens are stored only in this form.
std::string sha256_hex(std::string_view text);
// MD5 of the bytes as lower-case hexadecimal, for storage ETags (not for secrets).
std::string md5_hex(std::string_view bytes);

// A salted PBKDF2-HMAC-SHA256 hash in the form "pbkdf2_sha256$<iterations>$<salt hex>$<hash hex>".
std::string hash_password(std::string_view password, int iterations);
// Whether the password matches a hash made by `hash_password`; compares in constant time.
bool verify_password(std::string_view password, std::string_view stored);

// Compares two texts in time that depends only on their lengths.
bool equal_constant_time(std::string_view a, std::string_view b);

} // namespace ostrilo::devbackend::crypto
