/*
 * Decodes and checks UTF-8 by hand, and splits or trims text without copying. sequence_length
 * validates one sequence, and every public function walks its input with it. decode then turns a
 * valid sequence into a code point so that is_white_space can test it. trim and the splitters
 * return views into the caller's text, which must outlive them.
 */
#include "core/text.hpp"

#include <cstdint>

namespace ostrilo::text {
namespace {

// The bytes inserted in place of each invalid subsequence.
constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at `pos`, or 0 with `bad` set to the number of bytes that
// form one maximal invalid subsequence.
std::size_t sequence_length(std::string_view s, std::size_t pos, std::size_t& bad)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char b0 = byte(pos);
    bad = 1;
    if (b0 < 0x80) return 1;
    std::size_t need;
    // Some leads narrow the first continuation byte: 0xE0 needs at least 0xA0 and 0xF0 at least
    // 0x90, which excludes overlong forms; 0xED allows at most 0x9F, which excludes surrogates;
    // 0xF4 allows at most 0x8F, which stays at or below U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 1;
    else if (b0 == 0xE0) { need = 2; lo = 0xA0; }
    else if (b0 >= 0xE1 && b0 <= 0xEC) need = 2;
    else if (b0 == 0xED) { need = 2; hi = 0x9F; }
    else if (b0 >= 0xEE && b0 <= 0xEF) need = 2;
    else if (b0 == 0xF0) { need = 3; lo = 0x90; }
    else if (b0 >= 0xF1 && b0 <= 0xF3) need = 3;
    else if (b0 == 0xF4) { need = 3; hi = 0x8F; }
    else return 0;
    // A missing or wrong continuation byte sets bad to k: the lead plus the k-1 good bytes before
    // it. For "\xE2\x41", k is 1, so only the lead is replaced and the 'A' is kept. For "\xE2\x82"
    // at the end of the text, bad is 2.
    for (std::size_t k = 1; k <= need; ++k) {
        if (pos + k >= s.size()) { bad = k; return 0; }
        unsigned char b = byte(pos + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) { bad = k; return 0; }
    }
    return need + 1;
}

// Decodes the valid code point at `pos` of length `len`.
char32_t decode(std::string_view s, std::size_t pos, std::size_t len)
{
    // Strips the length bits from the lead and the 0x80 tag from each continuation byte. For
    // "\xC3\xA9": (0x03 << 6) | 0x29 = 0xE9.
    auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[pos + i])); };
    switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

bool is_white_space(char32_t c)
{
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

} // namespace

std::string from_utf8_lossy(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    // run marks the first byte not yet copied, so valid stretches are copied in one piece when an
    // invalid subsequence or the end is reached. For "a\xFFb", 0xFF is no valid lead, so the
    // output is "a", the replacement, then "b".
    std::size_t pos = 0, run = 0;
    while (pos < bytes.size()) {
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) { ++pos; continue; }
        std::size_t bad;
        std::size_t len = sequence_length(bytes, pos, bad);
        if (len) { pos += len; continue; }
        out.append(bytes.substr(run, pos - run));
        out.append(replacement);
        pos += bad;
        run = pos;
    }
    out.append(bytes.substr(run));
    return out;
}

bool is_valid_utf8(std::string_view bytes)
{
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) { ++pos; continue; }
        std::size_t bad;
        std::size_t len = sequence_length(bytes, pos, bad);
        if (!len) return false;
        pos += len;
    }
    return true;
}

std::string_view trim(std::string_view s)
{
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t bad;
        std::size_t len = sequence_length(s, begin, bad);
        // An invalid sequence ends the scan as if it were not white space.
        if (!len || !is_white_space(decode(s, begin, len))) break;
        begin += len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t bad;
        std::size_t len = sequence_length(s, start, bad);
        // The code point found must end exactly at end; otherwise the bytes there are not one
        // valid sequence, and trimming stops.
        if (len != end - start || !is_white_space(decode(s, start, len))) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::vector<std::string_view> split_lines(std::string_view s)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < s.size()) {
        std::size_t nl = s.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(s.substr(start));
            break;
        }
        std::size_t end = nl;
        // Only a carriage return directly before the feed is dropped. "a\r\nb\n" gives "a" and
        // "b", and "\n" alone gives one empty line.
        if (end > start && s[end - 1] == '\r') --end;
        lines.push_back(s.substr(start, end - start));
        start = nl + 1;
    }
    return lines;
}

std::vector<std::string_view> split_whitespace(std::string_view s)
{
    std::vector<std::string_view> fields;
    std::size_t pos = 0, field_start = std::string_view::npos;
    while (pos < s.size()) {
        std::size_t bad;
        std::size_t len = sequence_length(s, pos, bad);
        bool space = len && is_white_space(decode(s, pos, len));
        // Invalid bytes are skipped by their bad length and count as non-space, so they stay
        // inside a field.
        std::size_t step = len ? len : bad;
        if (space) {
            if (field_start != std::string_view::npos) {
                fields.push_back(s.substr(field_start, pos - field_start));
                field_start = std::string_view::npos;
            }
        } else if (field_start == std::string_view::npos) {
            field_start = pos;
        }
        pos += step;
    }
    if (field_start != std::string_view::npos) fields.push_back(s.substr(field_start));
    return fields;
}

} // namespace ostrilo::text
