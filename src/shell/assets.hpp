#pragma once

#include "core/error.hpp"

#include <span>
#include <string>
#include <string_view>

namespace ostrilo::shell {

// One file of the embedded front end: its path below the output folder with a leading "/", and
// its content compressed with Brotli.
struct EmbeddedFile {
    std::string_view key;
    std::string_view brotli;
};

// The embedded front-end files, sorted by key in byte order (the generator writes them so).
class Assets {
public:
    Assets() = default;
    explicit Assets(std::span<const EmbeddedFile> files) : m_files(files) {}

    const EmbeddedFile* find(std::string_view key) const;

    // The file that answers a request for `path` (percent-decoded, with a leading "/"): the path
    // itself, then the path with ".html", then with "/index.html", and finally "/index.html", so
    // that every route of the single-page front end gets the page. Nothing when even
    // "/index.html" is missing.
    const EmbeddedFile* resolve(std::string_view path) const;

    std::span<const EmbeddedFile> files() const { return m_files; }

private:
    std::span<const EmbeddedFile> m_files;
};

// The request path of a URI path as the page sent it: percent escapes decoded (left as they are
// when they do not decode), a leading "/" added when missing.
std::string request_path(std::string_view uri_path);

// The file's content. Fails when the stored bytes are not a whole Brotli stream.
Result<std::string> decompress(const EmbeddedFile& file);

// The media type served for a file name, by its extension; "application/octet-stream" when the
// extension is not known.
std::string_view media_type(std::string_view path);

} // namespace ostrilo::shell
