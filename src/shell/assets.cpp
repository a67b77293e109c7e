/*
 * Serves the embedded front-end files. request_path decodes the URI path, Assets::resolve maps it
 * to a file through find's binary search, decompress unpacks the Brotli content, and media_type
 * labels it. Every lookup relies on the files being sorted by key, and Assets only views them
 * through a span.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace ostrilo::shell {

const EmbeddedFile* Assets::find(std::string_view key) const
{
    // lower_bound with std::string_view ordering needs the span sorted in that same byte order.
    // lower_bound only gives the first key not less than the one sought, so equality is checked
    // before a match is returned.
    auto it = std::lower_bound(m_files.begin(), m_files.end(), key,
                               [](const EmbeddedFile& file, std::string_view k) { return file.key < k; });
    return it != m_files.end() && it->key == key ? &*it : nullptr;
}

const EmbeddedFile* Assets::resolve(std::string_view path) const
{
    std::string key(path);
    // A path without a leading slash gets one, so "about" and "/about" resolve alike. After this
    // key is never empty, which key.back() below relies on.
    if (key.empty() || key.front() != '/') key.insert(key.begin(), '/');
    if (const EmbeddedFile* file = find(key)) return file;
    if (const EmbeddedFile* file = find(key + ".html")) return file;
    // Example: "/docs" tries "/docs", "/docs.html" and "/docs/index.html", then "/index.html".
    // "/docs/" avoids a doubled slash and tries "/docs/index.html".
    std::string index = key.back() == '/' ? key + "index.html" : key + "/index.html";
    if (const EmbeddedFile* file = find(index)) return file;
    return find("/index.html");
}

std::string request_path(std::string_view uri_path)
{
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string path;
    path.reserve(uri_path.size() + 1);
    if (uri_path.empty() || uri_path.front() != '/') path += '/';
    for (std::size_t i = 0; i < uri_path.size(); ++i) {
        // An escape needs two hex digits after the "%". "a%2Fb%zz" gives "/a/b%zz", and a "%" too
        // close to the end is copied as it is.
        if (uri_path[i] == '%' && i + 2 < uri_path.size() && hex(uri_path[i + 1]) >= 0 && hex(uri_path[i + 2]) >= 0) {
            path += static_cast<char>(hex(uri_path[i + 1]) * 16 + hex(uri_path[i + 2]));
            i += 2;
        } else {
            path += uri_path[i];
        }
    }
    return path;
}

Result<std::string> decompress(const EmbeddedFile& file)
{
    BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!decoder) return fail("out of memory decompressing " + std::string(file.key));
    std::string out;
    auto available_in = file.brotli.size();
    auto next_in = reinterpret_cast<const std::uint8_t*>(file.brotli.data());
    BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    std::array<std::uint8_t, 64 * 1024> chunk{};
    // All input is handed over at once, and the loop runs only while the decoder asks for more
    // output, draining up to 64 KiB into out on each pass. A truncated stream stops with a request
    // for more input and fails below.
    while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::size_t available_out = chunk.size();
        std::uint8_t* next_out = chunk.data();
        result = BrotliDecoderDecompressStream(decoder, &available_in, &next_in, &available_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
    }
    // The decoder is released before the result is judged, so both paths free it. Input left over
    // after a finished stream also counts as damage.
    BrotliDecoderDestroyInstance(decoder);
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0)
        return fail("the embedded file " + std::string(file.key) + " is damaged");
    return out;
}

std::string_view media_type(std::string_view path)
{
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html"},           {".htm", "text/html"},
        {".js", "text/javascript"},       {".mjs", "text/javascript"},
        {".css", "text/css"},             {".json", "application/json"},
        {".map", "application/json"},     {".webmanifest", "application/manifest+json"},
        {".svg", "image/svg+xml"},        {".png", "image/png"},
        {".jpg", "image/jpeg"},           {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},            {".webp", "image/webp"},
        {".avif", "image/avif"},          {".ico", "image/vnd.microsoft.icon"},
        {".woff", "font/woff"},           {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},             {".otf", "font/otf"},
        {".wasm", "application/wasm"},    {".txt", "text/plain"},
        {".xml", "application/xml"},      {".pdf", "application/pdf"},
        {".mp4", "video/mp4"},            {".webm", "video/webm"},
        {".mp3", "audio/mpeg"},           {".wav", "audio/wav"},
    };
    // Only the last path segment and its last dot count. "/v1.2/app" has no extension,
    // "/img/LOGO.PNG" folds to ".png" and gives image/png, and "a.tar.gz" looks up ".gz".
    std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    std::string extension(name.substr(dot));
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const auto& [ext, type] : types)
        if (ext == extension) return type;
    return "application/octet-stream";
}

} // namespace ostrilo::shell
