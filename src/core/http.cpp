/*
 * Sends HTTP and HTTPS requests through libcurl's multi interface, driven by Boost.Asio.
 * `Client::send` checks the URL with `prepare_url` and each header with `check_header`, builds a
 * `Transfer` with `configure`, and awaits `State::wait_for`, which posts the start onto State's
 * strand. libcurl then reports the sockets and timeouts it needs through `on_socket` and
 * `on_timer`, which arm asio waits that call `curl_multi_socket_action`. `collect_finished` posts
 * each finished transfer's code back to the awaiting coroutine's executor. Meanwhile `on_header`
 * and `on_body` build the final answer's status, headers and body, and `Response::text` decodes
 * that body by byte-order mark or charset.
 */
#include "core/http.hpp"

#include "core/text.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>
#include <iconv.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>

namespace ostrilo::http {
namespace asio = boost::asio;
namespace {

// ---- small text helpers ----------------------------------------------------------------------

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive comparison over ASCII letters only, as header names and charset parameter names
// need.
bool iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// Strips the spaces and tabs that HTTP allows around header values and parameters.
std::string_view trim_ows(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

const char hex_digits[] = "0123456789ABCDEF";

// Writes upper-case hex digits. Example: byte 0x7F gives "%7F" (high nibble 7, low nibble F).
void append_percent(std::string& out, unsigned char byte)
{
    out += '%';
    out += hex_digits[byte >> 4];
    out += hex_digits[byte & 0xF];
}

// ---- reason phrases --------------------------------------------------------------------------

const char* reason_phrase(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // Unlisted codes answer nullptr, which `status_text` shows as `<unknown status code>`.
    default: return nullptr;
    }
}

// ---- charset decoding ------------------------------------------------------------------------

// The charset parameter of a Content-Type value, lower-cased; empty when there is none.
std::string charset_of(std::string_view content_type)
{
    // Walks each ';'-separated parameter after the media type; the first charset parameter wins.
    // Example: `text/html; Charset="UTF-8"` yields the parameter `Charset="UTF-8"`, whose
    // unquoted, lower-cased value is "utf-8".
    std::size_t semicolon = content_type.find(';');
    while (semicolon != std::string_view::npos) {
        std::string_view rest = content_type.substr(semicolon + 1);
        std::size_t next = rest.find(';');
        std::string_view parameter = trim_ows(rest.substr(0, next));
        // Becomes the next ';' as an index into the whole text, or npos after the last parameter,
        // so `continue` moves on to the next parameter or ends the loop.
        semicolon = next == std::string_view::npos ? next : semicolon + 1 + next;
        std::size_t equals = parameter.find('=');
        if (equals == std::string_view::npos || !iequals(trim_ows(parameter.substr(0, equals)), "charset")) continue;
        std::string_view value = trim_ows(parameter.substr(equals + 1));
        // Only a value quoted at both ends loses its quotes; backslash escapes inside the quotes
        // are left as they are.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        std::string label;
        for (char c : trim_ows(value)) label += ascii_lower(c);
        return label;
    }
    return {};
}

bool is_utf8_label(std::string_view label)
{
    // The label is already lower-cased and trimmed by `charset_of`, so exact comparison suffices.
    for (std::string_view name : {"utf-8", "utf8", "unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "x-unicode20utf8"})
        if (label == name) return true;
    return false;
}

// The web's label table names windows-1252 for the whole Latin-1 family, as browsers and HTTP
// clients decode it.
bool is_windows_1252_label(std::string_view label)
{
    for (std::string_view name : {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1",
                                  "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1",
                                  "latin1", "us-ascii", "windows-1252", "x-cp1252"})
        if (label == name) return true;
    return false;
}

// The web's windows-1252 has a character for every byte: 0x80 to 0x9F as below, where the five
// bytes that Microsoft's table leaves out (and iconv refuses) stand for the C1 controls of the
// same number; every other byte is the code point of its value.
constexpr char16_t windows_1252_high[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

std::string windows_1252_to_utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    for (unsigned char byte : bytes) {
        // Example for a byte outside 0x80–0x9F: 0xE9 is code point 0xE9, below 0x800, so it is
        // written as the two bytes C3 A9.
        char16_t code = byte >= 0x80 && byte < 0xA0 ? windows_1252_high[byte - 0x80] : char16_t(byte);
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return out;
}

// The iconv name for a label, following the web's label table where it differs from iconv's
// own names. Labels with characters that no charset name has are not passed on at all.
std::string iconv_name(std::string_view label)
{
    // A bare utf-16 label is decoded as little-endian.
    if (label == "utf-16" || label == "utf-16le") return "UTF-16LE";
    if (label == "utf-16be") return "UTF-16BE";
    // An empty label, or one longer than 40 characters, is never passed to iconv.
    if (label.empty() || label.size() > 40) return {};
    for (char c : label)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == ':')) return {};
    return std::string(label);
}

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Converts with iconv, each sequence that does not convert replaced by U+FFFD. Answers nullopt
// when iconv does not know the charset.
std::optional<std::string> convert_to_utf8(std::string_view bytes, const std::string& charset)
{
    iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
    // `iconv_open` answers (iconv_t)-1 for a charset it does not know; the caller then falls back
    // to lossy UTF-8.
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    // A sequence that does not convert is skipped by one code unit of its charset.
    std::size_t unit = 1;
    // The code unit is guessed from the name: "16" or UCS-2 gives 2 bytes, and "32" or UCS-4 gives
    // 4; the second test runs last, so it wins when both match.
    if (charset.find("16") != std::string::npos || charset.starts_with("UCS-2") || charset.starts_with("ucs-2")) unit = 2;
    if (charset.find("32") != std::string::npos || charset.starts_with("UCS-4") || charset.starts_with("ucs-4")) unit = 4;

    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2 + 16);
    // iconv's interface takes a non-const input pointer, but the input is only read.
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    char buffer[4096];
    bool flushing = false;
    for (;;) {
        char* dest = buffer;
        std::size_t dest_left = sizeof buffer;
        // After the input is used up, a call with null input writes whatever sequence returns a
        // stateful converter to its initial state.
        std::size_t rc = flushing ? ::iconv(cd, nullptr, nullptr, &dest, &dest_left) : ::iconv(cd, &in, &in_left, &dest, &dest_left);
        int error = rc == static_cast<std::size_t>(-1) ? errno : 0;
        // Output iconv wrote before it stopped is kept, even when the call ended in an error.
        out.append(buffer, static_cast<std::size_t>(dest - buffer));
        // E2BIG only means the 4096-byte buffer filled up, so the same step repeats with an empty
        // buffer.
        if (error == E2BIG) continue;
        if (flushing) break;
        // Each invalid sequence becomes one U+FFFD, and the input advances by one code unit, so a
        // longer bad sequence can produce several replacements.
        if (error == EILSEQ) {
            out += replacement_character;
            std::size_t skip = std::min(unit, in_left);
            in += skip;
            in_left -= skip;
            continue;
        }
        if (error == EINVAL) {  // incomplete sequence at the end
            out += replacement_character;
            in_left = 0;
        }
        // Once the input is exhausted, one more pass flushes the converter, and the loop then
        // ends.
        if (in_left == 0) flushing = true;
        else if (error) { // anything else: give up on the rest like on one bad sequence
            out += replacement_character;
            in_left = 0;
            flushing = true;
        }
    }
    ::iconv_close(cd);
    return out;
}

// ---- URL preparation -------------------------------------------------------------------------

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The bytes of a URL's path, query and fragment that are percent-encoded where they stand.
bool needs_encoding(unsigned char c, char region)
{
    // Example: a space in the path becomes "%20"; each region then adds its own characters, such
    // as '\'' only in the query.
    if (is_control(c) || c >= 0x80 || c == ' ' || c == '"' || c == '<' || c == '>') return true;
    switch (region) {
    case 'p': return c == '`' || c == '{' || c == '}';
    case 'q': return c == '\'';
    case 'f': return c == '`';
    default: return false;
    }
}

// Control characters are shown percent-encoded and the rest is decoded lossily as UTF-8, so the
// message stays printable on one line.
std::string url_error(std::string_view url, std::string_view reason)
{
    std::string shown;
    for (unsigned char c : url) {
        if (is_control(c)) append_percent(shown, c);
        else shown += static_cast<char>(c);
    }
    return "builder error: invalid URL `" + text::from_utf8_lossy(shown) + "`: " + std::string(reason);
}

// ---- header checks ---------------------------------------------------------------------------

bool is_token_char(unsigned char c)
{
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 folds upper-case ASCII letters onto lower case; only letters land in
    // 'a'–'z' this way.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::optional<AppError> check_header(const Header& header)
{
    bool name_ok = !header.name.empty();
    for (unsigned char c : header.name) name_ok = name_ok && is_token_char(c);
    if (!name_ok) return AppError("builder error: invalid HTTP header name `" + text::from_utf8_lossy(header.name) + "`");
    // Tab is the only control character allowed in a value; bytes of 0x80 and above pass.
    for (unsigned char c : header.value)
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return AppError("builder error: invalid HTTP header value for `" + header.name +
                            "`: a header value cannot hold a control character");
    return std::nullopt;
}

// ---- libcurl set-up --------------------------------------------------------------------------

void global_init()
{
    static std::once_flag once;
    // `curl_global_init` is not thread-safe, so `call_once` runs it for the first caller only, and
    // every other caller waits for it.
    std::call_once(once, [] { ::curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl reads the lower-case http_proxy only (the upper-case name is set by CGI servers from a
// request header); the upper-case one is honoured here too, except inside a CGI request.
std::optional<std::string> http_proxy_from_upper_case_name()
{
    const char* lower = std::getenv("http_proxy");
    if (lower && *lower) return std::nullopt;
    if (std::getenv("REQUEST_METHOD")) return std::nullopt;
    const char* upper = std::getenv("HTTP_PROXY");
    if (!upper || !*upper) return std::nullopt;
    return std::string(upper);
}

std::string send_error_text(const std::string& url, CURLcode code, const char* detail)
{
    std::string text = "error sending request for url (" + url + "): ";
    // The text libcurl wrote into the error buffer is preferred over the generic text for the
    // code.
    text += (detail && *detail) ? detail : ::curl_easy_strerror(code);
    return text;
}

} // namespace

// ---- Response --------------------------------------------------------------------------------

std::optional<std::string_view> Response::header(std::string_view name) const
{
    // The first header with a matching name wins; later duplicates are not joined.
    for (const auto& h : headers)
        if (iequals(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

Result<std::string> Response::text() const
{
    // A body that did not arrive completely makes both `text()` and `bytes()` fail with the stored
    // error.
    if (body_error) return std::unexpected(*body_error);
    return decode_text(body, header("Content-Type").value_or(""));
}

Result<std::string> Response::bytes() const
{
    if (body_error) return std::unexpected(*body_error);
    return body;
}

std::string status_text(int status)
{
    std::string text = std::to_string(status);
    const char* phrase = reason_phrase(status);
    text += ' ';
    // Example: 404 gives "404 Not Found", and 299 gives "299 <unknown status code>".
    text += phrase ? phrase : "<unknown status code>";
    return text;
}

std::string decode_text(std::string_view bytes, std::string_view content_type)
{
    // A byte-order mark names the encoding whatever the header says.
    if (bytes.starts_with("\xEF\xBB\xBF")) return text::from_utf8_lossy(bytes.substr(3));
    // UTF-16 byte-order marks go to iconv; if iconv cannot open the charset, the bytes, mark
    // included, fall through to the header's charset.
    if (bytes.starts_with("\xFF\xFE")) {
        if (auto text = convert_to_utf8(bytes.substr(2), "UTF-16LE")) return *text;
    }
    if (bytes.starts_with("\xFE\xFF")) {
        if (auto text = convert_to_utf8(bytes.substr(2), "UTF-16BE")) return *text;
    }
    std::string label = charset_of(content_type);
    // With no charset, or a UTF-8 label, the bytes are decoded as UTF-8, with invalid sequences
    // replaced.
    if (label.empty() || is_utf8_label(label)) return text::from_utf8_lossy(bytes);
    if (is_windows_1252_label(label)) return windows_1252_to_utf8(bytes);
    std::string name = iconv_name(label);
    if (!name.empty())
        if (auto text = convert_to_utf8(bytes, name)) return *text;
    // Charsets that are unknown, unsafe to name, or refused by iconv fall back to lossy UTF-8.
    return text::from_utf8_lossy(bytes);
}

// Percent-encodes what may not stand outside the authority, then lets libcurl's URL parser check
// and normalise the result. Only http and https are accepted.
Result<std::string> prepare_url(std::string_view text)
{
    // The URL API is used below, so libcurl's global set-up must have run first.
    global_init();
    std::string encoded;
    encoded.reserve(text.size() + 16);
    std::size_t scheme_end = text.find("://");
    std::size_t authority_end = scheme_end == std::string_view::npos ? 0 : text.find_first_of("/?#", scheme_end + 3);
    if (authority_end == std::string_view::npos) authority_end = text.size();
    for (std::size_t i = 0; i < authority_end; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Spaces and control characters in the scheme or host are refused rather than encoded.
        if (is_control(c) || c == ' ') return fail(url_error(text, "the host part holds a character that a URL cannot carry"));
        encoded += static_cast<char>(c);
    }
    char region = 'p';
    for (std::size_t i = authority_end; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The first '?' in the path starts the query, and the first '#' starts the fragment. A
        // later '?' or '#' stays an ordinary character of its region and is not encoded.
        if (c == '?' && region == 'p') region = 'q';
        else if (c == '#' && region != 'f') region = 'f';
        else if (needs_encoding(c, region)) {
            append_percent(encoded, c);
            continue;
        }
        encoded += static_cast<char>(c);
    }

    CURLU* url = ::curl_url();
    if (!url) return fail(url_error(text, "out of memory"));
    CURLUcode rc = ::curl_url_set(url, CURLUPART_URL, encoded.c_str(), 0);
    if (rc != CURLUE_OK) {
        ::curl_url_cleanup(url);
        return fail(url_error(text, ::curl_url_strerror(rc)));
    }
    char* scheme = nullptr;
    ::curl_url_get(url, CURLUPART_SCHEME, &scheme, 0);
    // A missing scheme counts as not http or https.
    bool web = scheme && (std::string_view(scheme) == "http" || std::string_view(scheme) == "https");
    ::curl_free(scheme);
    if (!web) {
        ::curl_url_cleanup(url);
        return fail(url_error(text, "only http and https URLs are supported"));
    }
    char* full = nullptr;
    rc = ::curl_url_get(url, CURLUPART_URL, &full, 0);
    ::curl_url_cleanup(url);
    if (rc != CURLUE_OK || !full) return fail(url_error(text, ::curl_url_strerror(rc)));
    // The answer is libcurl's normalised form of the URL, which is what the request later uses.
    std::string result(full);
    ::curl_free(full);
    return result;
}

// ---- the client ------------------------------------------------------------------------------

namespace {

// One request under way: the easy handle and everything it points to.
struct Transfer {
    // The easy handle and the header list are owned by this Transfer and freed in its destructor.
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    std::string url;
    std::string body;
    Response response;

    // The answer whose headers are arriving; it becomes the response once its header block ends,
    // unless it is an interim answer or a redirect that is followed.
    int block_status = 0;
    bool block_open = false;
    bool block_has_location = false;
    std::vector<Header> block_headers;
    // Set only once the final answer's header block has ended; until then `on_body` discards data.
    bool final_headers = false;

    // libcurl's error buffer; it starts zeroed, so an empty first byte means libcurl wrote no
    // detail.
    char error[CURL_ERROR_SIZE] = {};
    // Behind a pointer, and never assigned: Boost 1.81's any_completion_handler move-assignment
    // copies its source through its converting constructor, which wraps it again without end.
    std::unique_ptr<asio::any_completion_handler<void(CURLcode)>> handler;
    asio::any_io_executor resume_on;  // the executor of the coroutine that awaits the transfer

    Transfer() = default;
    // Not copyable, because libcurl keeps pointers into this object: the error buffer and the
    // callback data.
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer()
    {
        if (easy) ::curl_easy_cleanup(easy);
        if (header_list) ::curl_slist_free_all(header_list);
    }
};

// libcurl calls this once per header line, including status lines and the blank line that ends
// each block. Returning anything but the full length aborts the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    std::size_t length = size * count;
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    if (line.starts_with("HTTP/")) {
        // A new answer starts (after an interim answer, a redirect or a proxy's CONNECT reply).
        t->block_open = true;
        t->block_has_location = false;
        t->block_headers.clear();
        t->block_status = 0;
        t->final_headers = false;
        // Each new status line discards what an earlier block had put into the response.
        t->response = Response{};
        std::size_t space = line.find(' ');
        if (space != std::string_view::npos) {
            // Reads up to three digits after the first space. Example: "HTTP/1.1 204 No Content"
            // gives 204; a non-digit stops the number early.
            std::string_view code = line.substr(space + 1, 3);
            int status = 0;
            for (char c : code) {
                if (c < '0' || c > '9') break;
                status = status * 10 + (c - '0');
            }
            t->block_status = status;
        }
        return length;
    }
    if (!t->block_open) return length;  // trailers after a body
    if (line.empty()) {
        t->block_open = false;
        bool interim = t->block_status < 200;
        // A 3xx counts as followed only when it carried a non-empty Location; a 304, or a 3xx
        // without one, becomes the answer.
        bool followed_redirect = t->block_status >= 300 && t->block_status < 400 && t->block_has_location;
        if (!interim && !followed_redirect) {
            t->final_headers = true;
            t->response.status = t->block_status;
            t->response.headers = std::move(t->block_headers);
        }
        t->block_headers.clear();
        return length;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t->block_headers.empty()) {
        // An obsolete folded continuation of the previous header's value.
        t->block_headers.back().value += ' ';
        t->block_headers.back().value += trim_ows(line);
        return length;
    }
    std::size_t colon = line.find(':');
    // A line without a colon is ignored.
    if (colon == std::string_view::npos) return length;
    Header header{std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1)))};
    // A Location with an empty value does not mark the block as a redirect to follow.
    if (iequals(header.name, "Location") && !header.value.empty()) t->block_has_location = true;
    t->block_headers.push_back(std::move(header));
    return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    // Bodies of interim answers and followed redirects are not the answer's.
    if (t->final_headers) t->response.body.append(data, size * count);
    // The full count is returned even for discarded data, since a shorter return makes libcurl
    // fail the transfer.
    return size * count;
}

// One libcurl socket watched by asio. The descriptor wraps libcurl's fd, and every removal path
// calls `release` so asio never closes it. `wanted` is libcurl's CURL_POLL mask,
// `reading`/`writing` mark pending waits, and `removed` silences handlers still in flight.
struct Socket {
    explicit Socket(const asio::strand<asio::any_io_executor>& strand) : descriptor(strand) {}
    asio::posix::stream_descriptor descriptor;
    int wanted = 0;
    bool reading = false;
    bool writing = false;
    bool removed = false;
};

} // namespace

// Shared by the Client and by every pending asio handler through `shared_from_this`, so it lives
// until the last wait has run. Socket and timer work happens on the strand.
struct Client::State : std::enable_shared_from_this<Client::State> {
    explicit State(asio::any_io_executor executor) : strand(asio::make_strand(executor)), timer(strand)
    {
        global_init();
        multi = ::curl_multi_init();
        // If `curl_multi_init` fails, `multi` stays null, and `send` refuses every request with a
        // builder error.
        if (!multi) return;
        ::curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &State::on_socket);
        ::curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        ::curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &State::on_timer);
        ::curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    }

    ~State()
    {
        closed = true;
        if (!multi) return;
        for (auto& [easy, transfer] : transfers) ::curl_multi_remove_handle(multi, easy);
        transfers.clear();
        // The sockets are libcurl's: hand them back before libcurl closes them.
        for (auto& [fd, socket] : sockets) {
            socket->removed = true;
            socket->descriptor.release();
        }
        sockets.clear();
        ::curl_multi_cleanup(multi);
    }

    // Runs on the strand. Abandons what is under way; the handlers of abandoned requests are
    // dropped, which ends their coroutines.
    void close()
    {
        if (closed) return;
        closed = true;
        timer.cancel();
        // Moved out first so that each easy handle is removed from the multi handle before
        // `~Transfer` cleans it up, and the handlers go only at the end.
        auto abandoned = std::move(transfers);
        transfers.clear();
        for (auto& [easy, transfer] : abandoned) ::curl_multi_remove_handle(multi, easy);
        for (auto& [fd, socket] : sockets) {
            socket->removed = true;
            socket->descriptor.release();
        }
        sockets.clear();
        abandoned.clear();
    }

    void start(const std::shared_ptr<Transfer>& transfer)
    {
        if (closed) return;
        // Registered before `curl_multi_add_handle`, which may call `on_timer` at once. If adding
        // fails, the entry is erased and the await completes with CURLE_FAILED_INIT.
        transfers.emplace(transfer->easy, transfer);
        if (::curl_multi_add_handle(multi, transfer->easy) != CURLM_OK) {
            transfers.erase(transfer->easy);
            complete(transfer, CURLE_FAILED_INIT);
        }
    }

    // Hands the transfer to the strand; completes with libcurl's result once it ended. Not a
    // coroutine: it only builds the awaitable.
    static asio::awaitable<CURLcode> wait_for(std::shared_ptr<State> state, std::shared_ptr<Transfer> transfer)
    {
        // `async_initiate` runs this lambda when the coroutine awaits: the handler is stored in
        // the Transfer, and the start is posted to the strand, where the multi handle is used.
        return asio::async_initiate<decltype(asio::use_awaitable), void(CURLcode)>(
            [state = std::move(state), transfer = std::move(transfer)](auto handler) {
                transfer->handler = std::make_unique<asio::any_completion_handler<void(CURLcode)>>(std::move(handler));
                asio::post(state->strand, [state, transfer] { state->start(transfer); });
            },
            asio::use_awaitable);
    }

    void complete(const std::shared_ptr<Transfer>& transfer, CURLcode code)
    {
        // Posted, never run inline: the awaiting coroutine resumes on its own executor, outside libcurl.
        auto handler = std::move(transfer->handler);
        // A transfer whose handler was already taken has completed before; a second completion
        // does nothing.
        if (!handler) return;
        // The one-shot handler is moved into the posted lambda and invoked as an rvalue there.
        asio::post(transfer->resume_on, [handler = std::move(handler), code]() mutable { std::move(*handler)(code); });
    }

    void collect_finished()
    {
        int left = 0;
        // Drains every queued message; a finished handle no longer in the map, such as one
        // abandoned by `close`, is skipped.
        while (CURLMsg* message = ::curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            CURL* easy = message->easy_handle;
            CURLcode code = message->data.result;
            auto it = transfers.find(easy);
            if (it == transfers.end()) continue;
            auto transfer = it->second;
            transfers.erase(it);
            ::curl_multi_remove_handle(multi, easy);
            // The handle has just been removed from the multi handle, so libcurl no longer drives
            // it, yet `send` can still read its status afterwards.
            complete(transfer, code);
        }
    }

    void act(curl_socket_t fd, int events)
    {
        // `running` is required by the call but not used; finished transfers are found through
        // `curl_multi_info_read` instead.
        int running = 0;
        ::curl_multi_socket_action(multi, fd, events, &running);
        collect_finished();
    }

    void arm(const std::shared_ptr<Socket>& socket, curl_socket_t fd)
    {
        // At most one read wait and one write wait are pending per socket; the flags stop a second
        // one from being armed.
        if ((socket->wanted & CURL_POLL_IN) && !socket->reading) {
            socket->reading = true;
            socket->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                          [self = shared_from_this(), socket, fd](boost::system::error_code error) {
                                              socket->reading = false;
                                              // A handler that runs after the socket was removed,
                                              // after the client closed, or after its wait was
                                              // cancelled does nothing.
                                              if (socket->removed || self->closed || error == asio::error::operation_aborted) return;
                                              // libcurl may have stopped wanting reads while this
                                              // wait was pending.
                                              if (!(socket->wanted & CURL_POLL_IN)) return;
                                              // An error on the wait is passed to libcurl as
                                              // CURL_CSELECT_ERR.
                                              self->act(fd, error ? CURL_CSELECT_ERR : CURL_CSELECT_IN);
                                              // asio waits are one-shot, so the socket is re-armed
                                              // after libcurl has acted, unless that action
                                              // removed the socket.
                                              if (!socket->removed && !self->closed) self->arm(socket, fd);
                                          });
        }
        if ((socket->wanted & CURL_POLL_OUT) && !socket->writing) {
            socket->writing = true;
            socket->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                          [self = shared_from_this(), socket, fd](boost::system::error_code error) {
                                              socket->writing = false;
                                              if (socket->removed || self->closed || error == asio::error::operation_aborted) return;
                                              if (!(socket->wanted & CURL_POLL_OUT)) return;
                                              self->act(fd, error ? CURL_CSELECT_ERR : CURL_CSELECT_OUT);
                                              if (!socket->removed && !self->closed) self->arm(socket, fd);
                                          });
        }
    }

    // libcurl tells which sockets it waits on; called from inside libcurl, on the strand.
    static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*)
    {
        auto* self = static_cast<State*>(user);
        auto it = self->sockets.find(fd);
        if (what == CURL_POLL_REMOVE) {
            // libcurl says so before it closes the socket, so the descriptor is handed back while
            // its number still means this socket.
            if (it != self->sockets.end()) {
                it->second->removed = true;
                it->second->descriptor.release();
                self->sockets.erase(it);
            }
            return 0;
        }
        // After close, no new sockets are watched.
        if (self->closed) return 0;
        if (it == self->sockets.end()) {
            auto socket = std::make_shared<Socket>(self->strand);
            boost::system::error_code error;
            socket->descriptor.assign(fd, error);
            // Returning -1 tells libcurl that the socket callback failed.
            if (error) return -1;
            it = self->sockets.emplace(fd, std::move(socket)).first;
        }
        // `wanted` is replaced on every call, so a switch from reading to writing makes a pending
        // read wait return early without acting.
        it->second->wanted = what;
        self->arm(it->second, fd);
        return 0;
    }

    // libcurl asks to be woken after a delay; the action itself must not run inside this call.
    static int on_timer(CURLM*, long timeout_ms, void* user)
    {
        auto* self = static_cast<State*>(user);
        // Each call bumps the generation, so a wait armed by an earlier call ignores its expiry;
        // `expires_after` also cancels that earlier wait.
        std::uint64_t generation = ++self->timer_generation;
        // A negative timeout means libcurl wants no timer at all.
        if (timeout_ms < 0 || self->closed) {
            self->timer.cancel();
            return 0;
        }
        // Even a 0 ms timeout goes through the timer, so the action runs later on the strand,
        // outside this callback.
        self->timer.expires_after(std::chrono::milliseconds(timeout_ms));
        self->timer.async_wait([self = self->shared_from_this(), generation](boost::system::error_code error) {
            if (error || self->closed || generation != self->timer_generation) return;
            // CURL_SOCKET_TIMEOUT tells libcurl that its timer expired rather than a socket
            // becoming ready.
            self->act(CURL_SOCKET_TIMEOUT, 0);
        });
        return 0;
    }

    // The strand on which the multi handle, both maps and the timer are used.
    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer timer;
    std::uint64_t timer_generation = 0;
    CURLM* multi = nullptr;
    bool closed = false;
    // Keyed by libcurl's fd and by easy handle; both values are shared, so handlers still in
    // flight keep them alive.
    std::map<curl_socket_t, std::shared_ptr<Socket>> sockets;
    std::map<CURL*, std::shared_ptr<Transfer>> transfers;
};

Client::Client(asio::any_io_executor executor) : m_state(std::make_shared<State>(std::move(executor))) {}

Client::~Client()
{
    // A moved-from Client has no state and does nothing here.
    if (!m_state) return;
    auto state = std::move(m_state);
    auto strand = state->strand;
    // Closing happens on the strand, not here, because it touches libcurl and the maps; the posted
    // lambda holds the Client's reference until it has run.
    asio::post(strand, [state = std::move(state)] { state->close(); });
}

Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&& other) noexcept
{
    if (this != &other) {
        // The current state is moved into a temporary whose destructor posts its close, before
        // this object takes over the other's state.
        Client dropped(std::move(*this));
        m_state = std::move(other.m_state);
    }
    return *this;
}

namespace {

// Sets up the easy handle of a checked request; fails with libcurl's text for an option it refuses.
Result<void> configure(Transfer& t, const Request& request)
{
    t.easy = ::curl_easy_init();
    if (!t.easy) return fail("builder error: the HTTP client could not be built");
    CURL* easy = t.easy;
    CURLcode rc = CURLE_OK;
    // Every option goes through `set`, which skips the rest after the first refusal and keeps that
    // code for the single error report at the end.
    auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = ::curl_easy_setopt(easy, option, value);
    };
    set(CURLOPT_ERRORBUFFER, t.error);
    set(CURLOPT_URL, t.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 10L);
    set(CURLOPT_NOSIGNAL, 1L);
    // libcurl has a connect limit of its own by default; this is its largest value, i.e. none.
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(INT_MAX));
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, &t);
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, &t);
    set(CURLOPT_PRIVATE, &t);
    // The upper-case proxy variable is applied only to plain `http:` URLs.
    if (auto proxy = http_proxy_from_upper_case_name(); proxy && t.url.starts_with("http:")) set(CURLOPT_PROXY, proxy->c_str());

    // A Content-Type supplied by the caller means libcurl's own default is not removed below.
    bool has_content_type = false;
    for (const auto& header : request.headers) {
        if (iequals(header.name, "Content-Type")) has_content_type = true;
        // "Name;" is libcurl's spelling of a header with an empty value ("Name:" would remove it).
        std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
        // `curl_slist_append` answers null on failure and leaves the old list intact, which the
        // Transfer still frees.
        curl_slist* list = ::curl_slist_append(t.header_list, line.c_str());
        if (!list) return fail("builder error: out of memory");
        t.header_list = list;
    }
    // No "Expect: 100-continue" wait before large bodies, and no form content type of libcurl's own.
    std::vector<std::string> removals{"Expect:"};
    if (request.body && !has_content_type) removals.push_back("Content-Type:");
    for (const auto& line : removals) {
        curl_slist* list = ::curl_slist_append(t.header_list, line.c_str());
        if (!list) return fail("builder error: out of memory");
        t.header_list = list;
    }
    set(CURLOPT_HTTPHEADER, t.header_list);

    if (request.method == Method::post) {
        // A POST without a body sends an empty one. The bytes are kept in the Transfer because
        // CURLOPT_POSTFIELDS points at them rather than copying them.
        t.body = request.body.value_or("");
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
        set(CURLOPT_POSTFIELDS, t.body.data());
    } else {
        set(CURLOPT_HTTPGET, 1L);
    }
    // Only the first option libcurl refused is reported.
    if (rc != CURLE_OK) return fail(std::string("builder error: ") + ::curl_easy_strerror(rc));
    return {};
}

} // namespace

asio::awaitable<Result<Response>> Client::send(Request request)
{
    // The local copy keeps the State alive across the awaits, even if the Client is destroyed
    // meanwhile.
    auto state = m_state;
    if (!state || !state->multi) co_return fail("builder error: the HTTP client could not be built");
    // The URL and headers are checked before any easy handle exists, so these builder errors come
    // back before any network activity.
    auto url = prepare_url(request.url);
    if (!url) co_return std::unexpected(std::move(url.error()));
    for (const auto& header : request.headers)
        if (auto error = check_header(header)) co_return std::unexpected(std::move(*error));

    auto transfer = std::make_shared<Transfer>();
    transfer->url = std::move(*url);
    // Completion is posted to this executor, so the coroutine resumes where it started, not on the
    // strand.
    transfer->resume_on = co_await asio::this_coro::executor;
    // If `configure` fails, the partly set-up easy handle is cleaned up by `~Transfer`.
    if (auto configured = configure(*transfer, request); !configured) co_return std::unexpected(std::move(configured.error()));

    // Named, not a temporary of the co_await expression: g++ 12 mishandles the lifetime of
    // temporaries with destructors there.
    auto finished = State::wait_for(state, transfer);
    CURLcode code = co_await std::move(finished);

    if (!transfer->final_headers && code == CURLE_OK) {
        // An answer without a header block of its own (HTTP/0.9 style): take libcurl's status.
        long status = 0;
        ::curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
        transfer->response.status = static_cast<int>(status);
        transfer->final_headers = true;
    }
    // No final header block means nothing usable arrived, and the whole request fails with the
    // send error.
    if (!transfer->final_headers) {
        std::string message = send_error_text(transfer->url, code, transfer->error);
        // With an empty error buffer the message already holds libcurl's generic text, so no cause
        // is added; otherwise that text becomes the cause.
        if (!transfer->error[0]) co_return fail(std::move(message));
        co_return fail_wrapped(std::move(message), AppError(::curl_easy_strerror(code)));
    }
    Response response = std::move(transfer->response);
    // Headers arrived but the transfer failed afterwards: the status and headers are still
    // returned, and the body error surfaces only through `text()` or `bytes()`.
    if (code != CURLE_OK) {
        std::string detail = transfer->error[0] ? transfer->error : ::curl_easy_strerror(code);
        response.body_error = AppError("error reading response body from url (" + transfer->url + "): " + detail);
    }
    co_return response;
}

} // namespace ostrilo::http
