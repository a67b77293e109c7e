/*
 * Loads `.env` assignments into the process environment. `find` walks from a start folder up
 * through its ancestors for a regular `.env` file, and `read_whole` reads it with POSIX calls.
 * `Parser` then walks the text one entry at a time: comments, an optional `export` prefix, a name,
 * and a single-quoted, double-quoted or unquoted value. Each valid assignment is set only when the
 * variable is not already present as valid UTF-8. `expand` does the `$` substitution and, for
 * double-quoted values, the backslash escapes.
 */
#include "core/dotenv.hpp"

#include "core/text.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrilo::dotenv {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
// Names may contain '.', but a bare `$NAME` reference stops at one, because `is_reference_char`
// leaves it out.
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '.'; }
bool is_reference_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

void append_variable(std::string& out, std::string_view name)
{
    // `getenv` needs a NUL-terminated copy of the name; an unset variable appends nothing.
    if (const char* value = std::getenv(std::string(name).c_str())) out += value;
}

// Expands $NAME and ${NAME} from the environment (an unset variable gives nothing; a '$' that
// starts neither stays) and, in double-quoted values, the backslash escapes.
std::string expand(std::string_view raw, bool escapes)
{
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (escapes && c == '\\' && i + 1 < raw.size()) {
            char next = raw[++i];
            switch (next) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '"': case '\\': case '$': out += next; break;
            // An unknown escape keeps both the backslash and the character, so backslash-q stays
            // as written.
            default: out += '\\'; out += next; break;
            }
            continue;
        }
        // A '$' that is the last character is copied literally.
        if (c != '$' || i + 1 >= raw.size()) {
            out += c;
            continue;
        }
        if (raw[i + 1] == '{') {
            std::size_t close = raw.find('}', i + 2);
            // Without a closing brace the '$' is kept, and the '{' and the rest are then copied as
            // ordinary text.
            if (close == std::string_view::npos) {
                out += c;
                continue;
            }
            append_variable(out, raw.substr(i + 2, close - i - 2));
            // Example: in `${A}x` the close brace is at 3, so the name is "A", i becomes 3, and
            // the loop resumes at 'x'.
            i = close;
        } else if (is_reference_char(raw[i + 1])) {
            std::size_t end = i + 1;
            while (end < raw.size() && is_reference_char(raw[end])) ++end;
            append_variable(out, raw.substr(i + 1, end - i - 1));
            // i is left on the reference's last character so that the loop's increment continues
            // just after it.
            i = end - 1;
        } else {
            out += c;
        }
    }
    return out;
}

enum class Line { assignment, nothing, invalid };

// Reads the text one entry at a time. An entry is one line, or several when a quoted value spans
// lines; a faulty entry is dropped together with the line it starts on.
class Parser {
public:
    explicit Parser(std::string_view text) : m_text(text) {}

    void apply_all()
    {
        while (m_pos < m_text.size()) {
            std::size_t start = m_pos;
            // The UTF-8 check below covers the entry's whole raw text, trailing comment included,
            // so one bad byte anywhere drops the assignment.
            Line line = parse_entry();
            // After an invalid entry, parsing resumes after the first line of that entry, even
            // when an opening quote began a value spanning further lines.
            if (line == Line::invalid) m_pos = line_end(start);
            else if (line == Line::assignment && text::is_valid_utf8(m_text.substr(start, m_pos - start)))
                set_unless_present();
            // Steps over the newline that ended the entry, so each pass starts at the beginning of
            // a line.
            if (m_pos < m_text.size()) ++m_pos;  // the line feed
        }
    }

private:
    std::size_t line_end(std::size_t from) const
    {
        std::size_t end = m_text.find('\n', from);
        return end == std::string_view::npos ? m_text.size() : end;
    }

    bool at_line_end() const { return m_pos >= m_text.size() || m_text[m_pos] == '\n'; }
    bool peek(char c) const { return m_pos < m_text.size() && m_text[m_pos] == c; }

    void skip_blanks()
    {
        while (m_pos < m_text.size() && is_blank(m_text[m_pos])) ++m_pos;
    }

    // What may follow a closing quote: white space and a comment.
    bool only_comment_follows()
    {
        skip_blanks();
        // A comment runs to the end of the line.
        if (peek('#')) m_pos = line_end(m_pos);
        return at_line_end();
    }

    Line parse_entry()
    {
        skip_blanks();
        if (at_line_end()) return Line::nothing;
        if (peek('#')) {
            m_pos = line_end(m_pos);
            return Line::nothing;
        }
        // `export` counts only when a blank follows it. So `exported=1` and `export=1` are parsed
        // as the names "exported" and "export".
        if (m_text.substr(m_pos, 7).starts_with("export") && m_pos + 6 < m_text.size() && is_blank(m_text[m_pos + 6])) {
            m_pos += 6;
            skip_blanks();
        }
        // Text that ends right after `export ` is invalid as well.
        if (m_pos >= m_text.size() || !is_name_start(m_text[m_pos])) return Line::invalid;
        std::size_t name_start = m_pos;
        while (m_pos < m_text.size() && is_name_char(m_text[m_pos])) ++m_pos;
        m_name = m_text.substr(name_start, m_pos - name_start);
        skip_blanks();
        if (!peek('=')) return Line::invalid;
        ++m_pos;
        skip_blanks();
        if (peek('\'')) return parse_single_quoted();
        if (peek('"')) return parse_double_quoted();
        return parse_unquoted();
    }

    Line parse_single_quoted()
    {
        // Single quotes have no escapes: the next quote closes the value, which may span newlines.
        std::size_t close = m_text.find('\'', m_pos + 1);
        if (close == std::string_view::npos) return Line::invalid;
        m_value = m_text.substr(m_pos + 1, close - m_pos - 1);
        m_pos = close + 1;
        return only_comment_follows() ? Line::assignment : Line::invalid;
    }

    Line parse_double_quoted()
    {
        std::size_t i = m_pos + 1;
        while (i < m_text.size() && m_text[i] != '"') i += m_text[i] == '\\' ? 2 : 1;
        if (i >= m_text.size()) return Line::invalid;
        m_value = expand(m_text.substr(m_pos + 1, i - m_pos - 1), true);
        m_pos = i + 1;
        return only_comment_follows() ? Line::assignment : Line::invalid;
    }

    Line parse_unquoted()
    {
        std::size_t end = line_end(m_pos);
        std::string_view value = m_text.substr(m_pos, end - m_pos);
        for (std::size_t i = 0; i < value.size(); ++i) {
            // A '#' starts a comment only at the value's start or after a blank. Example: `a#b`
            // keeps its '#', while `a #b` is cut to "a " and then trimmed to "a".
            if (value[i] == '#' && (i == 0 || is_blank(value[i - 1]))) {
                value = value.substr(0, i);
                break;
            }
        }
        while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);
        m_value = expand(value, false);
        m_pos = end;
        // An unquoted value never fails, even when empty: `NAME=` sets NAME to an empty string
        // unless it is already present.
        return Line::assignment;
    }

    void set_unless_present() const
    {
        const char* present = std::getenv(m_name.c_str());
        // A variable already holding invalid UTF-8 is overwritten; one holding valid text is kept.
        if (present && text::is_valid_utf8(present)) return;
        ::setenv(m_name.c_str(), m_value.c_str(), 1);
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
    std::string m_name;
    std::string m_value;
};

// The whole file, or nothing when any read fails.
std::optional<std::string> read_whole(const std::filesystem::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string content;
    char buffer[8192];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0) break;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return content;
}

} // namespace

std::optional<std::filesystem::path> find(const std::filesystem::path& start)
{
    std::filesystem::path directory = start;
    for (;;) {
        std::filesystem::path candidate = directory / ".env";
        struct stat info {};
        // A missing entry, or a non-directory on the path, moves the search upwards; any other
        // stat error stops it with nothing.
        if (::stat(candidate.c_str(), &info) == 0) {
            if (S_ISREG(info.st_mode)) return candidate;
        } else if (errno != ENOENT && errno != ENOTDIR) {
            return std::nullopt;
        }
        // For an absolute start such as /a/b, the search checks /a/b/.env, then /a/.env, then
        // /.env, and ends at the root, whose path has no relative part.
        if (!directory.has_relative_path()) return std::nullopt;
        directory = directory.parent_path();
    }
}

void apply(std::string_view text) { Parser(text).apply_all(); }

void load_from(const std::filesystem::path& start)
{
    auto path = find(start);
    if (!path) return;
    // A read failure leaves the environment unchanged.
    if (auto content = read_whole(*path)) apply(*content);
}

void load()
{
    std::error_code error;
    // Without a readable working directory nothing is loaded.
    std::filesystem::path cwd = std::filesystem::current_path(error);
    if (error) return;
    load_from(cwd);
}

} // namespace ostrilo::dotenv
