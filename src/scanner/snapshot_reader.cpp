// The strict snapshot reader. nlohmann/json's SAX parser supplies the tokens in document order;
// this file decides what each token means for the record and words every fault in the style of
// serde_json's messages ("invalid type: null, expected a string"), ending in " at line {} column
// {}". Columns count bytes since the last line feed, and each fault is placed where a reader that
// consumes the document byte by byte stands when it can first tell the fault: after the offending
// scalar, before an unexpected bracket, on the unexpected character of a syntax fault, after the
// closing bracket for what is missing, after the key for a repeated one.
//
// nlohmann reports a syntax fault only with its lexer's position and wording, so the reader keeps
// its own picture of the open arrays and objects and of where the last token ended, and names
// the fault from the bytes that follow.
#include "scanner/snapshot.hpp"

#include "core/json.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrilo::scanner {

namespace {

constexpr std::size_t recursion_limit = 128;

// ---- texts of the messages ---------------------------------------------------------------------

// A double as the messages show it: every digit of the shortest text that reads back, never an
// exponent, and ".0" after a whole number (16 as "16.0", 1e3 as "1000.0").
std::string float_text(double value)
{
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    std::string out;
    if (text.front() == '-') {
        out += '-';
        text.remove_prefix(1);
    }
    const auto e = text.find('e');
    std::string digits(1, text[0]);
    if (e > 1) digits.append(text.substr(2, e - 2));
    int exponent = 0;
    const auto exponent_text = text.substr(e + 1);
    std::from_chars(exponent_text.data() + (exponent_text[0] == '+' ? 1 : 0),
                    exponent_text.data() + exponent_text.size(), exponent);
    const long point = exponent + 1;  // digits before the decimal point
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out += digits;
        out.append(static_cast<std::size_t>(point) - digits.size(), '0');
        out += ".0";
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point));
    }
    return out;
}

// A found string in double quotes, with quotes, backslashes and control characters escaped.
std::string quoted_text(std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        unsigned control = 0x100;
        switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\0': out += "\\0"; continue;
        default: break;
        }
        if (c < 0x20 || c == 0x7f) {
            control = c;
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
            control = static_cast<unsigned char>(text[++i]);  // U+0080 to U+009F
        }
        if (control == 0x100) {
            out += static_cast<char>(c);
            continue;
        }
        out += "\\u{";
        if (control >= 0x10) out += hex[control >> 4];
        out += hex[control & 0xf];
        out += '}';
    }
    out += '"';
    return out;
}

// A value of the document as the messages name it when it is not what was expected.
struct Found {
    enum class Kind : std::uint8_t { null, boolean, unsigned_integer, negative_integer, floating, string, sequence, map };
    Kind kind = Kind::null;
    bool boolean = false;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double float_value = 0;
    std::string text;

    std::string describe() const
    {
        switch (kind) {
        case Kind::null: return "null";
        case Kind::boolean: return boolean ? "boolean `true`" : "boolean `false`";
        case Kind::unsigned_integer: return "integer `" + std::to_string(unsigned_value) + "`";
        case Kind::negative_integer: return "integer `" + std::to_string(signed_value) + "`";
        case Kind::floating: return "floating point `" + float_text(float_value) + "`";
        case Kind::string: return "string " + quoted_text(text);
        case Kind::sequence: return "sequence";
        case Kind::map: return "map";
        }
        return "value";
    }
};

std::string invalid_type(const Found& found, std::string_view expected)
{
    return "invalid type: " + found.describe() + ", expected " + std::string(expected);
}

std::string with_key(std::string_view what, std::string_view key)
{
    return std::string(what) + " `" + std::string(key) + "`";
}

// ---- the record's shape ------------------------------------------------------------------------

constexpr std::array<std::string_view, 10> own_keys = {
    "applications", "brew_packages", "brew_casks", "vscode_extensions", "git",
    "node",         "python",        "docker",     "configs",           "created_at"};
enum OwnKey : std::uint8_t { applications, brew_packages, brew_casks, vscode_extensions, git, node, python, docker, configs, created_at };

constexpr std::array<std::string_view, 7> fact_keys = {"device_name", "os",     "os_version", "hostname",
                                                       "cpu",         "ram_gb", "disk_gb"};
constexpr std::uint8_t first_size_fact = 5;

enum class Record : std::uint8_t { git, node, python, docker };

struct RecordShape {
    std::string_view expecting;
    std::string_view expecting_elements;
    std::array<std::string_view, 3> fields;
    std::uint8_t field_count;
    bool ends_in_list;  // the last field is a list of texts, and it must be given
};

constexpr std::array<RecordShape, 4> record_shapes = {{
    {"struct GitInfo", "struct GitInfo with 2 elements", {"version", "gitconfig", ""}, 2, false},
    {"struct NodeInfo", "struct NodeInfo with 3 elements", {"node_version", "npm_version", "global_packages"}, 3, true},
    {"struct PythonInfo", "struct PythonInfo with 3 elements", {"python_version", "pip_version", "packages"}, 3, true},
    {"struct DockerInfo", "struct DockerInfo with 2 elements", {"docker_version", "compose_version", ""}, 2, false},
}};

const RecordShape& shape_of(Record record) { return record_shapes[static_cast<std::size_t>(record)]; }

template <std::size_t N>
int index_of(const std::array<std::string_view, N>& names, std::string_view key)
{
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == key) return static_cast<int>(i);
    return -1;
}

// ---- positions ---------------------------------------------------------------------------------

// What the counting iterator shares with the reader: how far nlohmann's input adapter has read,
// and whether it has looked past the last byte.
struct Cursor {
    const char* position = nullptr;
    bool at_end = false;
};

class CountingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    CountingIterator(const char* position, Cursor* cursor) : m_position(position), m_cursor(cursor) {}

    reference operator*() const { return *m_position; }
    CountingIterator& operator++()
    {
        m_cursor->position = ++m_position;
        return *this;
    }
    CountingIterator operator++(int)
    {
        CountingIterator before = *this;
        ++*this;
        return before;
    }
    bool operator==(const CountingIterator& other) const
    {
        if (m_position != other.m_position) return false;
        m_cursor->at_end = true;
        return true;
    }
    bool operator!=(const CountingIterator& other) const { return !(*this == other); }

private:
    const char* m_position;
    Cursor* m_cursor;
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// ---- the reader --------------------------------------------------------------------------------

using json = nlohmann::json;

class SnapshotReader {
public:
    explicit SnapshotReader(std::string_view input) : m_input(input) { m_cursor.position = input.data(); }

    Result<Snapshot> read()
    {
        // What the parser would pass over is either where a value should start or, once the
        // document has been read, what follows it.
        const auto past_the_parser = ostrilo::json::byte_past_the_parser(m_input);
        if (past_the_parser == 0) return std::unexpected(AppError(placed("expected value", 1)));
        const bool parsed = json::sax_parse(CountingIterator(m_input.data(), &m_cursor),
                                            CountingIterator(m_input.data() + m_input.size(), &m_cursor), this);
        if (m_error) return std::unexpected(AppError(std::move(*m_error)));
        if (!parsed || !m_done) return std::unexpected(AppError(placed("EOF while parsing a value", m_input.size())));
        if (past_the_parser) return std::unexpected(AppError(placed("trailing characters", *past_the_parser + 1)));
        return std::move(m_snapshot);
    }

    // SAX events. Each answers false, to stop the parser, once the document has failed.
    bool null()
    {
        Found found;
        return scalar(found, position());
    }
    bool boolean(bool value)
    {
        Found found{.kind = Found::Kind::boolean, .boolean = value};
        return scalar(found, position());
    }
    bool number_integer(json::number_integer_t value)
    {
        Found found;
        if (value == 0) {  // only "-0" comes as a signed integer of 0: it is a float
            found.kind = Found::Kind::floating;
            found.float_value = -0.0;
        } else {
            found.kind = Found::Kind::negative_integer;
            found.signed_value = value;
        }
        return number(found);
    }
    bool number_unsigned(json::number_unsigned_t value)
    {
        Found found{.kind = Found::Kind::unsigned_integer, .unsigned_value = value};
        return number(found);
    }
    bool number_float(json::number_float_t value, const json::string_t&)
    {
        Found found{.kind = Found::Kind::floating, .float_value = value};
        return number(found);
    }
    bool string(json::string_t& value)
    {
        if (m_skip_depth > 0) {
            syntax_value_done(position(), false);
            return true;
        }
        // A copy, not a move: the lexer keeps its buffer's capacity for the next string, and the
        // copy gets a buffer of just the right size, one allocation instead of several.
        Found found{.kind = Found::Kind::string};
        found.text = value;
        return scalar(found, position());
    }
    bool binary(json::binary_t&) { return true; }
    bool start_object(std::size_t) { return open(false); }
    bool start_array(std::size_t) { return open(true); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(json::string_t& key);
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error);

private:
    // What the next value is read as.
    enum class Slot : std::uint8_t {
        document,       // the snapshot object
        skip,           // an unlisted member: any value, dropped
        fact,           // a machine fact, kept until the object has been read
        text_list,      // a list of texts
        record,         // `git`, `node`, `python` or `docker`
        created_at,
        optional_text,  // a text or null
        list_text,      // an element of a list of texts
        trailing,       // past the last element of a record given as an array
    };
    struct Target {
        Slot slot = Slot::skip;
        std::uint8_t index = 0;  // the fact, or the record
        std::vector<std::string>* list = nullptr;
        std::optional<std::string>* text = nullptr;
    };
    enum class FrameKind : std::uint8_t { snapshot, text_list, record_object, record_array };
    struct Frame {
        FrameKind kind;
        Record record = Record::git;
        std::uint8_t elements = 0;  // of a record array
        std::uint16_t seen = 0;     // own keys, or record fields, read so far
        std::vector<std::string>* list = nullptr;
        Target pending;             // the value after the last key
    };
    // Where the syntax stands in one open array or object, for placing syntax faults.
    enum class Stage : std::uint8_t { start, after_key, after_value };
    struct Nesting {
        bool array;
        Stage stage;
    };
    struct Fact {
        std::uint8_t index;
        Found value;
    };

    std::size_t position() const { return static_cast<std::size_t>(m_cursor.position - m_input.data()); }
    // A number ends one byte before the adapter's position, unless the input ended it.
    std::size_t number_end() const { return m_cursor.at_end ? position() : position() - 1; }
    std::size_t skip_space(std::size_t at) const
    {
        while (at < m_input.size() && is_json_space(m_input[at])) ++at;
        return at;
    }

    std::string placed(std::string_view message, std::size_t at) const
    {
        std::size_t line = 1;
        std::size_t line_start = 0;
        for (std::size_t i = 0; i < at && i < m_input.size(); ++i) {
            if (m_input[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        }
        return std::string(message) + " at line " + std::to_string(line) + " column " +
               std::to_string(at - line_start);
    }
    bool fail(std::string_view message, std::size_t at)
    {
        m_error = placed(message, at);
        return false;
    }

    Target target();
    Target record_field(Record record, std::size_t field);
    bool number(Found& found);
    bool scalar(Found& found, std::size_t end);
    bool open(bool array);
    bool close();
    bool finish_snapshot(std::uint16_t seen, std::size_t at);
    bool fail_trailing_element();
    void syntax_value_done(std::size_t end, bool was_number);
    void element_done()
    {
        if (!m_frames.empty() && m_frames.back().kind == FrameKind::record_array) ++m_frames.back().elements;
    }
    bool fail_value(std::size_t at, std::size_t lexer_position, const nlohmann::detail::exception& error);
    bool fail_string(std::size_t at, std::size_t lexer_position, const nlohmann::detail::exception& error);

    std::string_view m_input;
    Cursor m_cursor;
    Snapshot m_snapshot;
    std::optional<std::string> m_error;
    bool m_done = false;  // the snapshot object has been read

    std::vector<Frame> m_frames;
    std::size_t m_skip_depth = 0;  // open arrays and objects inside a dropped or kept-aside value
    std::vector<Fact> m_facts;

    std::vector<Nesting> m_nesting;
    bool m_top_value_done = false;
    std::size_t m_last_end = 0;  // where the last token that made an event ended
    bool m_last_was_number = false;
};

SnapshotReader::Target SnapshotReader::record_field(Record record, std::size_t field)
{
    Target target{.slot = Slot::optional_text};
    switch (record) {
    case Record::git: target.text = field == 0 ? &m_snapshot.git.version : &m_snapshot.git.gitconfig; break;
    case Record::node:
        if (field == 2) return {.slot = Slot::text_list, .list = &m_snapshot.node.global_packages};
        target.text = field == 0 ? &m_snapshot.node.node_version : &m_snapshot.node.npm_version;
        break;
    case Record::python:
        if (field == 2) return {.slot = Slot::text_list, .list = &m_snapshot.python.packages};
        target.text = field == 0 ? &m_snapshot.python.python_version : &m_snapshot.python.pip_version;
        break;
    case Record::docker:
        target.text = field == 0 ? &m_snapshot.docker.docker_version : &m_snapshot.docker.compose_version;
        break;
    }
    return target;
}

SnapshotReader::Target SnapshotReader::target()
{
    if (m_frames.empty()) return {.slot = Slot::document};
    const Frame& frame = m_frames.back();
    switch (frame.kind) {
    case FrameKind::snapshot:
    case FrameKind::record_object: return frame.pending;
    case FrameKind::text_list: return {.slot = Slot::list_text, .list = frame.list};
    case FrameKind::record_array:
        if (frame.elements >= shape_of(frame.record).field_count) return {.slot = Slot::trailing};
        return record_field(frame.record, frame.elements);
    }
    return {};
}

void SnapshotReader::syntax_value_done(std::size_t end, bool was_number)
{
    m_last_end = end;
    m_last_was_number = was_number;
    if (m_nesting.empty())
        m_top_value_done = true;
    else
        m_nesting.back().stage = Stage::after_value;
}

bool SnapshotReader::number(Found& found)
{
    const std::size_t end = number_end();
    if (m_skip_depth == 0) {
        const Slot slot = target().slot;
        // A number can only be wrong where it is not kept aside or dropped; a leading zero
        // followed by a digit is a malformed number before it is a value of the wrong type.
        if (slot != Slot::skip && slot != Slot::fact && slot != Slot::trailing && end < m_input.size() &&
            is_digit(m_input[end]))
            return fail("invalid number", end + 1);
    }
    return scalar(found, end);
}

bool SnapshotReader::scalar(Found& found, std::size_t end)
{
    const bool was_number = found.kind == Found::Kind::unsigned_integer ||
                            found.kind == Found::Kind::negative_integer || found.kind == Found::Kind::floating;
    if (m_skip_depth > 0) {
        syntax_value_done(end, was_number);
        return true;
    }
    const Target t = target();
    switch (t.slot) {
    case Slot::document: return fail(invalid_type(found, "struct Snapshot"), end);
    case Slot::skip: break;
    case Slot::fact: m_facts.push_back({t.index, std::move(found)}); break;
    case Slot::text_list: return fail(invalid_type(found, "a sequence"), end);
    case Slot::record: return fail(invalid_type(found, shape_of(static_cast<Record>(t.index)).expecting), end);
    case Slot::created_at: {
        if (found.kind != Found::Kind::string)
            return fail(invalid_type(found, "an RFC 3339 formatted date and time string"), end);
        auto time = parse_rfc3339(found.text);
        if (!time) return fail(time_parse_error_text(time.error()), end);
        m_snapshot.created_at = *time;
        break;
    }
    case Slot::optional_text:
        if (found.kind == Found::Kind::string)
            *t.text = std::move(found.text);
        else if (found.kind == Found::Kind::null)
            t.text->reset();
        else
            return fail(invalid_type(found, "a string"), end);
        break;
    case Slot::list_text:
        if (found.kind != Found::Kind::string) return fail(invalid_type(found, "a string"), end);
        t.list->push_back(std::move(found.text));
        break;
    case Slot::trailing: return fail_trailing_element();
    }
    syntax_value_done(end, was_number);
    element_done();
    return true;
}

bool SnapshotReader::open(bool array)
{
    const std::size_t bracket = position() - 1;
    const Found found{.kind = array ? Found::Kind::sequence : Found::Kind::map};
    Target t{.slot = Slot::skip};
    if (m_skip_depth == 0) {
        t = target();
        switch (t.slot) {
        case Slot::document:
            if (array) return fail(invalid_type(found, "struct Snapshot"), bracket);
            break;
        case Slot::text_list:
            if (!array) return fail(invalid_type(found, "a sequence"), bracket);
            break;
        case Slot::created_at: return fail(invalid_type(found, "an RFC 3339 formatted date and time string"), bracket);
        case Slot::optional_text:
        case Slot::list_text: return fail(invalid_type(found, "a string"), bracket);
        case Slot::trailing: return fail_trailing_element();
        case Slot::skip:
        case Slot::fact:
        case Slot::record: break;
        }
    }
    if (m_nesting.size() + 1 > recursion_limit) return fail("recursion limit exceeded", bracket + 1);
    m_nesting.push_back({array, Stage::start});
    m_last_end = bracket + 1;
    m_last_was_number = false;

    if (m_skip_depth > 0) {
        ++m_skip_depth;
        return true;
    }
    switch (t.slot) {
    case Slot::document: m_frames.push_back({.kind = FrameKind::snapshot}); break;
    case Slot::fact:
        m_facts.push_back({t.index, found});
        m_skip_depth = 1;
        break;
    case Slot::skip: m_skip_depth = 1; break;
    case Slot::text_list: m_frames.push_back({.kind = FrameKind::text_list, .list = t.list}); break;
    case Slot::record:
        m_frames.push_back({.kind = array ? FrameKind::record_array : FrameKind::record_object,
                            .record = static_cast<Record>(t.index)});
        break;
    default: break;
    }
    return true;
}

bool SnapshotReader::close()
{
    const std::size_t end = position();
    m_nesting.pop_back();
    syntax_value_done(end, false);
    if (m_skip_depth > 0) {
        if (--m_skip_depth == 0) element_done();
        return true;
    }
    const Frame frame = m_frames.back();
    m_frames.pop_back();
    switch (frame.kind) {
    case FrameKind::snapshot: return finish_snapshot(frame.seen, end);
    case FrameKind::text_list: break;
    case FrameKind::record_object: {
        const RecordShape& shape = shape_of(frame.record);
        const std::size_t last = shape.field_count - 1u;
        if (shape.ends_in_list && !(frame.seen & (1u << last)))
            return fail(with_key("missing field", shape.fields[last]), end);
        break;
    }
    case FrameKind::record_array: {
        const RecordShape& shape = shape_of(frame.record);
        if (frame.elements < shape.field_count)
            return fail("invalid length " + std::to_string(frame.elements) + ", expected " +
                            std::string(shape.expecting_elements),
                        end);
        break;
    }
    }
    element_done();
    return true;
}

bool SnapshotReader::key(json::string_t& key)
{
    const std::size_t end = position();
    m_nesting.back().stage = Stage::after_key;
    m_last_end = end;
    m_last_was_number = false;
    if (m_skip_depth > 0) return true;

    Frame& frame = m_frames.back();
    if (frame.kind == FrameKind::snapshot) {
        if (const int own = index_of(own_keys, key); own >= 0) {
            if (frame.seen & (1u << own)) return fail(with_key("duplicate field", key), skip_space(end));
            frame.seen |= static_cast<std::uint16_t>(1u << own);
            switch (static_cast<OwnKey>(own)) {
            case applications: frame.pending = {.slot = Slot::text_list, .list = &m_snapshot.applications}; break;
            case brew_packages: frame.pending = {.slot = Slot::text_list, .list = &m_snapshot.brew_packages}; break;
            case brew_casks: frame.pending = {.slot = Slot::text_list, .list = &m_snapshot.brew_casks}; break;
            case vscode_extensions:
                frame.pending = {.slot = Slot::text_list, .list = &m_snapshot.vscode_extensions};
                break;
            case git: frame.pending = {.slot = Slot::record, .index = static_cast<std::uint8_t>(Record::git)}; break;
            case node: frame.pending = {.slot = Slot::record, .index = static_cast<std::uint8_t>(Record::node)}; break;
            case python:
                frame.pending = {.slot = Slot::record, .index = static_cast<std::uint8_t>(Record::python)};
                break;
            case docker:
                frame.pending = {.slot = Slot::record, .index = static_cast<std::uint8_t>(Record::docker)};
                break;
            case configs: frame.pending = {.slot = Slot::text_list, .list = &m_snapshot.configs}; break;
            case created_at: frame.pending = {.slot = Slot::created_at}; break;
            }
        } else if (const int fact = index_of(fact_keys, key); fact >= 0) {
            frame.pending = {.slot = Slot::fact, .index = static_cast<std::uint8_t>(fact)};
        } else {
            frame.pending = {.slot = Slot::skip};
        }
        return true;
    }
    // a record given as an object
    const RecordShape& shape = shape_of(frame.record);
    for (std::size_t i = 0; i < shape.field_count; ++i) {
        if (shape.fields[i] != key) continue;
        if (frame.seen & (1u << i)) return fail(with_key("duplicate field", key), skip_space(end));
        frame.seen |= static_cast<std::uint16_t>(1u << i);
        frame.pending = record_field(frame.record, i);
        return true;
    }
    frame.pending = {.slot = Slot::skip};
    return true;
}

// The machine facts are taken from the members kept aside only once the whole object has been
// read and all ten own members were found.
bool SnapshotReader::finish_snapshot(std::uint16_t seen, std::size_t at)
{
    for (std::size_t i = 0; i < own_keys.size(); ++i)
        if (!(seen & (1u << i))) return fail(with_key("missing field", own_keys[i]), at);

    SystemInfo& info = m_snapshot.system;
    std::string* const texts[] = {&info.device_name, &info.os, &info.os_version, &info.hostname, &info.cpu};
    std::uint32_t* const sizes[] = {&info.ram_gb, &info.disk_gb};
    unsigned taken = 0;
    for (Fact& fact : m_facts) {
        const unsigned bit = 1u << fact.index;
        if (taken & bit) return fail(with_key("duplicate field", fact_keys[fact.index]), at);
        taken |= bit;
        Found& value = fact.value;
        if (fact.index < first_size_fact) {
            if (value.kind != Found::Kind::string) return fail(invalid_type(value, "a string"), at);
            *texts[fact.index] = std::move(value.text);
        } else if (value.kind == Found::Kind::unsigned_integer && value.unsigned_value <= 0xffff'ffffu) {
            *sizes[fact.index - first_size_fact] = static_cast<std::uint32_t>(value.unsigned_value);
        } else if (value.kind == Found::Kind::unsigned_integer || value.kind == Found::Kind::negative_integer) {
            return fail("invalid value: " + value.describe() + ", expected u32", at);
        } else {
            return fail(invalid_type(value, "u32"), at);
        }
    }
    for (std::size_t i = 0; i < fact_keys.size(); ++i)
        if (!(taken & (1u << i))) return fail(with_key("missing field", fact_keys[i]), at);
    m_done = true;
    return true;
}

bool SnapshotReader::fail_trailing_element()
{
    // Once a record array holds all its fields, the next thing after them must be its ']'.
    const std::size_t after = skip_space(m_last_end);
    if (after >= m_input.size()) return fail("EOF while parsing a list", m_input.size());
    if (m_input[after] == ',') {
        const std::size_t next = skip_space(after + 1);
        if (next < m_input.size() && m_input[next] == ']') return fail("trailing comma", next + 1);
        return fail("trailing characters", std::min(next + 1, m_input.size()));
    }
    return fail("trailing characters", after + 1);
}

// A value was expected at `at` (white space already skipped) and the parser failed there.
bool SnapshotReader::fail_value(std::size_t at, std::size_t lexer_position,
                                const nlohmann::detail::exception& error)
{
    const std::size_t size = m_input.size();
    if (at >= size) return fail("EOF while parsing a value", size);
    const char c = m_input[at];
    if (c == '"') return fail_string(at, lexer_position, error);
    if (c == '-' || is_digit(c)) {
        if (error.id == 406) return fail("number out of range", std::min(lexer_position, size));
        if (lexer_position > size) return fail("EOF while parsing a value", size);
        return fail("invalid number", lexer_position);
    }
    if (c == 't' || c == 'f' || c == 'n') {
        if (lexer_position > size) return fail("EOF while parsing a value", size);
        return fail("expected ident", lexer_position);
    }
    return fail("expected value", at + 1);
}

// The string that starts at `at` did not scan.
bool SnapshotReader::fail_string(std::size_t at, std::size_t lexer_position, const nlohmann::detail::exception& error)
{
    const std::size_t size = m_input.size();
    const std::string_view what = error.what();
    const bool past_end = lexer_position > size;
    if (what.find("missing closing quote") != std::string_view::npos) return fail("EOF while parsing a string", size);
    if (what.find("control character") != std::string_view::npos)
        return fail("control character (\\u0000-\\u001F) found while parsing a string", lexer_position);
    if (what.find("forbidden character after backslash") != std::string_view::npos) {
        if (past_end) return fail("EOF while parsing a string", size);
        return fail("invalid escape", lexer_position);
    }
    if (what.find("must be followed by 4 hex digits") != std::string_view::npos) {
        if (past_end) return fail("EOF while parsing a string", size);
        // A \u escape with fewer than four bytes left before the end is an unfinished string.
        std::size_t u = lexer_position - 2;
        while (u > at && m_input[u] != 'u') --u;
        if (u + 5 > size) return fail("EOF while parsing a string", size);
        return fail("invalid escape", lexer_position);
    }
    if (what.find("must follow U+D800") != std::string_view::npos)
        return fail("lone leading surrogate in hex escape", lexer_position);
    if (what.find("must be followed by U+DC00") != std::string_view::npos) {
        if (past_end) return fail("EOF while parsing a string", size);
        // A second escape that is not a low surrogate, or no second escape at all.
        const bool second_escape = lexer_position >= 6 && m_input[lexer_position - 6] == '\\' &&
                                   m_input[lexer_position - 5] == 'u';
        return fail(second_escape ? "lone leading surrogate in hex escape" : "unexpected end of hex escape",
                    lexer_position);
    }
    if (what.find("ill-formed UTF-8") != std::string_view::npos) {
        // The bytes are judged once the whole string has been scanned, so faults of its escapes,
        // control characters or a missing end come first.
        for (std::size_t i = at + 1;;) {
            if (i >= size) return fail("EOF while parsing a string", size);
            const auto b = static_cast<unsigned char>(m_input[i]);
            if (b == '"') return fail("invalid unicode code point", i + 1);
            if (b < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string", i + 1);
            if (b != '\\') {
                ++i;
                continue;
            }
            if (i + 1 >= size) return fail("EOF while parsing a string", size);
            const char e = m_input[i + 1];
            if (e == 'u') {
                if (i + 6 > size) return fail("EOF while parsing a string", size);
                for (std::size_t h = i + 2; h < i + 6; ++h)
                    if (!is_hex(m_input[h])) return fail("invalid escape", h + 1);
                i += 6;
            } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos) {
                i += 2;
            } else {
                return fail("invalid escape", i + 2);
            }
        }
    }
    if (past_end) return fail("EOF while parsing a string", size);
    return fail("invalid escape", lexer_position);
}

bool SnapshotReader::parse_error(std::size_t lexer_position, const std::string&,
                                 const nlohmann::detail::exception& error)
{
    if (m_error) return false;
    const std::size_t size = m_input.size();
    if (m_skip_depth == 0 && !m_frames.empty() && m_frames.back().kind == FrameKind::record_array &&
        m_frames.back().elements >= shape_of(m_frames.back().record).field_count)
        return fail_trailing_element();

    const std::size_t next = skip_space(m_last_end);
    if (m_nesting.empty()) {
        if (m_top_value_done) return fail("trailing characters", next + 1);
        return fail_value(next, lexer_position, error);
    }
    const Nesting nesting = m_nesting.back();
    const bool at_end = next >= size;
    // A number directly followed by a digit had a leading zero.
    if (nesting.stage == Stage::after_value && m_last_was_number && m_last_end < size && is_digit(m_input[m_last_end]))
        return fail("invalid number", m_last_end + 1);

    if (nesting.array) {
        if (at_end) return fail("EOF while parsing a list", size);
        if (nesting.stage == Stage::start) return fail_value(next, lexer_position, error);
        if (m_input[next] != ',') return fail("expected `,` or `]`", next + 1);
        const std::size_t value = skip_space(next + 1);
        if (value < size && m_input[value] == ']') return fail("trailing comma", value + 1);
        return fail_value(value, lexer_position, error);
    }
    if (at_end) return fail("EOF while parsing an object", size);
    switch (nesting.stage) {
    case Stage::after_key: {
        if (m_input[next] != ':') return fail("expected `:`", next + 1);
        return fail_value(skip_space(next + 1), lexer_position, error);
    }
    case Stage::start:
        if (m_input[next] == '"') return fail_string(next, lexer_position, error);
        return fail("key must be a string", next + 1);
    case Stage::after_value: {
        if (m_input[next] != ',') return fail("expected `,` or `}`", next + 1);
        const std::size_t key = skip_space(next + 1);
        if (key >= size) return fail("EOF while parsing a value", size);
        if (m_input[key] == '}') return fail("trailing comma", key + 1);
        if (m_input[key] == '"') return fail_string(key, lexer_position, error);
        return fail("key must be a string", key + 1);
    }
    }
    return fail("expected value", std::min(lexer_position, size));
}

} // namespace

Result<Snapshot> deserialize_snapshot(std::string_view document)
{
    return SnapshotReader(document).read();
}

} // namespace ostrilo::scanner
