/*
 * Wraps OpenSSL's libcrypto for randomness, digests, PBKDF2 password hashing and the text
 * encodings around them. Random bytes feed UUIDs, tokens and password salts; hex and base64url
 * turn raw bytes into text, and unhex reads stored hexadecimal back into bytes. A password hash is
 * written as four dollar-separated fields, then later split, checked and recomputed with the same
 * salt and iteration count before a constant-time comparison. A failure inside OpenSSL during
 * randomness, digesting or key derivation aborts the process rather than returning a result.
 */
#include "devbackend/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace ostrilo::devbackend::crypto {

namespace {

// Sizes in raw bytes: a 16-byte salt prints as 32 hex digits and a 32-byte derived hash as 64.
constexpr std::size_t salt_bytes = 16;
constexpr std::size_t hash_bytes = 32;

// Hashes the whole input in one call and hexes only the length bytes the digest filled, so one
// buffer sized for the largest digest serves both SHA-256 (32 bytes) and MD5 (16 bytes).
std::string digest_hex(const EVP_MD* md, std::string_view bytes)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out, &length, md, nullptr) != 1) {
        std::fputs("devbackend: digest failed\n", stderr);
        std::abort();
    }
    return hex(std::string_view(reinterpret_cast<const char*>(out), length));
}

// Returns the raw 32-byte derived key, not hex; hash_password hexes it for storage and
// verify_password compares it with unhexed stored bytes.
std::string pbkdf2(std::string_view password, std::string_view salt, int iterations)
{
    std::string out(hash_bytes, '\0');
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          iterations, EVP_sha256(), static_cast<int>(out.size()),
                          reinterpret_cast<unsigned char*>(out.data())) != 1) {
        std::fputs("devbackend: PBKDF2 failed\n", stderr);
        std::abort();
    }
    return out;
}

// Reads pairs of hex digits of either case into bytes: "a5F0" gives two bytes, while "a5f" (odd
// length) and "a5g0" (a non-hex pair) answer false, possibly leaving partial bytes in out.
bool unhex(std::string_view text, std::string& out)
{
    if (text.size() % 2 != 0) return false;
    out.clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
        if (ec != std::errc() || end != text.data() + i + 2) return false;
        out.push_back(static_cast<char>(value));
    }
    return true;
}

} // namespace

std::string random_bytes(std::size_t count)
{
    std::string out(count, '\0');
    // A zero count returns an empty string without asking OpenSSL.
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
        std::fputs("devbackend: no random source available\n", stderr);
        std::abort();
    }
    return out;
}

std::string random_uuid()
{
    std::string bytes = random_bytes(16);
    // Sets the version nibble of byte 6 to 4 and the top two bits of byte 8 to binary 10 (the RFC
    // 4122 variant), leaving 122 random bits.
    bytes[6] = static_cast<char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<char>((bytes[8] & 0x3f) | 0x80);
    std::string h = hex(bytes);
    // Splits the 32 hex digits into groups of 8-4-4-4-12 joined by hyphens.
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string random_token(std::size_t bytes) { return base64url(random_bytes(bytes)); }

std::string base64url(std::string_view bytes)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // Unpadded length: each 3 bytes give 4 characters and a tail of 1 or 2 bytes gives 2 or 3, so
    // 16 bytes give 5 × 4 + 2 = 22.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // No '=' padding is written: one leftover byte yields two characters, two leftover bytes yield
    // three.
    if (i + 1 == bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
    } else if (i + 2 == bytes.size()) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
    }
    return out;
}

std::string hex(std::string_view bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string sha256_hex(std::string_view text) { return digest_hex(EVP_sha256(), text); }

std::string md5_hex(std::string_view bytes) { return digest_hex(EVP_md5(), bytes); }

std::string hash_password(std::string_view password, int iterations)
{
    // A fresh salt per call means hashing the same password twice gives different strings; the
    // iteration count is written into the hash so verify_password reads it back instead of using
    // the current setting.
    std::string salt = random_bytes(salt_bytes);
    return "pbkdf2_sha256$" + std::to_string(iterations) + "$" + hex(salt) + "$" +
           hex(pbkdf2(password, salt, iterations));
}

bool verify_password(std::string_view password, std::string_view stored)
{
    // pbkdf2_sha256$<iterations>$<salt>$<hash>
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Splits on every '$' and keeps empty fields, so an extra or missing separator gives a part
    // count other than four and the check fails.
    while (true) {
        std::size_t end = stored.find('$', start);
        parts.push_back(stored.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (parts.size() != 4 || parts[0] != "pbkdf2_sha256") return false;
    int iterations = 0;
    // The iteration field must consist wholly of digits and be at least 1: "600000x" and "0" both
    // fail.
    auto [end, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), iterations);
    if (ec != std::errc() || end != parts[1].data() + parts[1].size() || iterations < 1) return false;
    std::string salt, expected;
    // An empty stored hash is refused so it can never match; a stored hash of any length other
    // than 32 bytes fails the length check in the comparison.
    if (!unhex(parts[2], salt) || !unhex(parts[3], expected) || expected.empty()) return false;
    return equal_constant_time(pbkdf2(password, salt, iterations), expected);
}

bool equal_constant_time(std::string_view a, std::string_view b)
{
    // Only the length check returns early; texts of equal length are compared with CRYPTO_memcmp,
    // which reads every byte.
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace ostrilo::devbackend::crypto
