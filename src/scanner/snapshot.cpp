/*
 * Writes a Snapshot as compact JSON by hand, member by member, into one string reserved up front
 * from an estimate of its size. Every text goes through `append_string`, which copies runs of
 * plain bytes, looking at eight at a time, escapes quotes, backslashes and control characters, and
 * replaces each ill-formed UTF-8 part with U+FFFD, so the written text is well-formed UTF-8. Both
 * entry points share the writing of the machine facts; `serialize_snapshot` then continues the
 * same object with the other members.
 */
#include "scanner/snapshot.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace ostrilo::scanner {

namespace {

// How the writer treats each byte of a text: copied as it is, escaped, or the start of a
// multi-byte sequence that is checked before it is copied.
enum : std::uint8_t { copy, escape, multibyte };

// Zero is `copy`, so every byte not set here, printable ASCII other than the quote and backslash,
// and 0x7f, is copied as it is.
constexpr std::array<std::uint8_t, 256> byte_classes = [] {
    std::array<std::uint8_t, 256> classes{};
    for (unsigned c = 0; c < 0x20; ++c) classes[c] = escape;
    classes['"'] = escape;
    classes['\\'] = escape;
    for (unsigned c = 0x80; c < 0x100; ++c) classes[c] = multibyte;
    return classes;
}();

// The length of the well-formed UTF-8 sequence at `p`, or 0; then `invalid` is the length of the
// maximal ill-formed part, which becomes one U+FFFD.
std::size_t sequence_length(const unsigned char* p, const unsigned char* end, std::size_t& invalid)
{
    const unsigned lead = p[0];
    std::size_t continuation;
    unsigned low = 0x80, high = 0xbf;
    // 0xc0, 0xc1, 0xf5 to 0xff and a stray continuation byte never start a sequence, so each of
    // them is one invalid byte.
    if (lead >= 0xc2 && lead <= 0xdf) {
        continuation = 1;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        continuation = 2;
        // The second byte's range is narrowed to refuse overlong forms (after e0 and f0),
        // surrogates (after ed) and code points above U+10FFFF (after f4); later bytes take the
        // full 80 to bf again.
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        continuation = 3;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        invalid = 1;
        return 0;
    }
    for (std::size_t i = 1; i <= continuation; ++i) {
        // For e2 82 41 the check fails at i = 2, so invalid = 2: e2 82 become one U+FFFD and 41 is
        // read next as 'A'. A sequence cut off by the end counts the bytes it had, so a final f0
        // 9f gives invalid = 2.
        if (p + i >= end || p[i] < low || p[i] > high) {
            invalid = i;
            return 0;
        }
        low = 0x80;
        high = 0xbf;
    }
    return continuation + 1;
}

// Whether any of the eight bytes needs more than a copy: a control character, '"', '\\' or a
// byte of a multi-byte sequence. Lets the common run of plain ASCII go by a word at a time.
bool needs_attention(const unsigned char* p)
{
    constexpr std::uint64_t ones = 0x0101'0101'0101'0101u;
    constexpr std::uint64_t highs = 0x8080'8080'8080'8080u;
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    const auto has_zero_byte = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    // Subtracting 0x20 from every byte and keeping only bytes whose own high bit was clear marks
    // the word when some byte is below 0x20; the XOR turns a byte equal to the quote or backslash
    // into zero, which has_zero_byte finds the same way, and `word & highs` catches any byte of
    // 0x80 or more.
    const std::uint64_t below_space = (word - ones * 0x20) & ~word & highs;
    return (below_space | has_zero_byte(word ^ (ones * '"')) | has_zero_byte(word ^ (ones * '\\')) |
            (word & highs)) != 0;
}

void append_string(std::string& out, std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    // `run` marks the first byte not yet written; copied bytes only advance p and are appended in
    // one piece when an escape, a replacement or the end comes.
    const auto* run = p;
    while (p != end) {
        while (end - p >= 8 && !needs_attention(p)) p += 8;
        if (p == end) break;
        const std::uint8_t kind = byte_classes[*p];
        if (kind == copy) {
            ++p;
            continue;
        }
        std::size_t invalid = 0;
        if (kind == multibyte) {
            if (const std::size_t length = sequence_length(p, end, invalid)) {
                p += length;
                continue;
            }
        }
        // The pending plain bytes are written first so that the escape or replacement lands in its
        // place.
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        if (kind == multibyte) {
            // After the replacement, p skips exactly the bytes that `sequence_length` counted as
            // invalid.
            out += "\xef\xbf\xbd";
            p += invalid;
        } else {
            switch (*p) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += hex[*p >> 4];
                out += hex[*p & 0xf];
            }
            ++p;
        }
        // The next run starts after the escaped or replaced bytes.
        run = p;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    out += '"';
}

void append_optional(std::string& out, const std::optional<std::string>& text)
{
    if (text)
        append_string(out, *text);
    else
        out += "null";
}

void append_list(std::string& out, const std::vector<std::string>& list)
{
    out += '[';
    bool first = true;
    for (const std::string& text : list) {
        if (!first) out += ',';
        first = false;
        append_string(out, text);
    }
    out += ']';
}

void append_number(std::string& out, std::uint32_t value)
{
    char buffer[16];
    // Sixteen bytes hold the ten digits of the largest uint32, so to_chars has room.
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    out.append(buffer, end);
}

// The object's members up to `disk_gb`, without the closing brace.
void append_system_members(std::string& out, const SystemInfo& info)
{
    out += "{\"device_name\":";
    append_string(out, info.device_name);
    out += ",\"os\":";
    append_string(out, info.os);
    out += ",\"os_version\":";
    append_string(out, info.os_version);
    out += ",\"hostname\":";
    append_string(out, info.hostname);
    out += ",\"cpu\":";
    append_string(out, info.cpu);
    out += ",\"ram_gb\":";
    append_number(out, info.ram_gb);
    out += ",\"disk_gb\":";
    append_number(out, info.disk_gb);
}

std::size_t text_bytes(const std::vector<std::string>& list)
{
    std::size_t total = 0;
    // Two quotes and a separating comma per element; the last element's comma is a spare byte.
    for (const std::string& text : list) total += text.size() + 3;
    return total;
}

// A text adds its two quotes; null is its four letters.
std::size_t text_bytes(const std::optional<std::string>& text) { return text ? text->size() + 2 : 4; }

// The size of the text when nothing needs escaping, so that one allocation usually suffices.
std::size_t expected_size(const Snapshot& s)
{
    const SystemInfo& info = s.system;
    // 512 is a fixed allowance for the member names, brackets, numbers and time; escapes and
    // replacements can pass the estimate, and the string then grows.
    return 512 + info.device_name.size() + info.os.size() + info.os_version.size() + info.hostname.size() +
           info.cpu.size() + text_bytes(s.applications) + text_bytes(s.brew_packages) + text_bytes(s.brew_casks) +
           text_bytes(s.vscode_extensions) + text_bytes(s.git.version) + text_bytes(s.git.gitconfig) +
           text_bytes(s.node.node_version) + text_bytes(s.node.npm_version) + text_bytes(s.node.global_packages) +
           text_bytes(s.python.python_version) + text_bytes(s.python.pip_version) + text_bytes(s.python.packages) +
           text_bytes(s.docker.docker_version) + text_bytes(s.docker.compose_version) + text_bytes(s.configs);
}

} // namespace

std::string serialize_system_info(const SystemInfo& info)
{
    std::string out;
    // 160 covers the fixed names, punctuation and both numbers at their longest.
    out.reserve(160 + info.device_name.size() + info.os.size() + info.os_version.size() + info.hostname.size() +
                info.cpu.size());
    append_system_members(out, info);
    out += '}';
    return out;
}

std::string serialize_snapshot(const Snapshot& s)
{
    std::string out;
    out.reserve(expected_size(s));
    // The machine facts open the object and leave it unclosed, so each further member follows with
    // a leading comma.
    append_system_members(out, s.system);
    out += ",\"applications\":";
    append_list(out, s.applications);
    out += ",\"brew_packages\":";
    append_list(out, s.brew_packages);
    out += ",\"brew_casks\":";
    append_list(out, s.brew_casks);
    out += ",\"vscode_extensions\":";
    append_list(out, s.vscode_extensions);
    out += ",\"git\":{\"version\":";
    append_optional(out, s.git.version);
    out += ",\"gitconfig\":";
    append_optional(out, s.git.gitconfig);
    out += "},\"node\":{\"node_version\":";
    append_optional(out, s.node.node_version);
    out += ",\"npm_version\":";
    append_optional(out, s.node.npm_version);
    out += ",\"global_packages\":";
    append_list(out, s.node.global_packages);
    out += "},\"python\":{\"python_version\":";
    append_optional(out, s.python.python_version);
    out += ",\"pip_version\":";
    append_optional(out, s.python.pip_version);
    out += ",\"packages\":";
    append_list(out, s.python.packages);
    out += "},\"docker\":{\"docker_version\":";
    append_optional(out, s.docker.docker_version);
    out += ",\"compose_version\":";
    append_optional(out, s.docker.compose_version);
    out += "},\"configs\":";
    append_list(out, s.configs);
    // The time goes between quotes written here, and the closing brace ends the object.
    out += ",\"created_at\":\"";
    append_rfc3339(out, s.created_at);
    out += "\"}";
    return out;
}

} // namespace ostrilo::scanner
