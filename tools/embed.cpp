// Build-time generator of the program's embedded data.
//
//   ostrilo-embed assets DIR OUT.cpp   every file below DIR, Brotli-compressed, as the table of
//                                      embedded front-end files, with the SHA-256 digests of the
//                                      scripts that DIR/index.html loads
//   ostrilo-embed rgba PNG OUT.cpp     the image's straight RGBA pixels as the window icon
//
// OUT.cpp is rewritten only when its content changes, so an unchanged front end compiles nothing.

#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& message)
{
    std::cerr << "ostrilo-embed: " << message << '\n';
    std::exit(1);
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) die("cannot read " + path.string());
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_if_changed(const fs::path& path, const std::string& content)
{
    std::error_code error;
    if (fs::exists(path, error)) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream old;
        old << in.rdbuf();
        if (old.str() == content) return;
    }
    fs::create_directories(path.parent_path(), error);
    fs::path temporary = path;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out) die("cannot write " + temporary.string());
    }
    fs::rename(temporary, path, error);
    if (error) die("cannot write " + path.string() + ": " + error.message());
}

// A C++ string literal of any bytes. Octal escapes always take three digits, so a digit that
// follows one cannot join it.
std::string literal(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size() * 2 + 64);
    out += '"';
    std::size_t column = 0;
    for (unsigned char c : bytes) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            column += 2;
        } else if (c >= 0x20 && c < 0x7f && c != '?') {
            out += static_cast<char>(c);
            ++column;
        } else {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\%03o", c);
            out += escape;
            column += 4;
        }
        if (column >= 120) {
            out += "\"\n    \"";
            column = 0;
        }
    }
    out += '"';
    return out;
}

std::string compress(const std::string& data, bool text)
{
    std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
    if (size == 0) size = data.size() + 1024;
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const std::uint8_t*>(data.data()), &size, reinterpret_cast<std::uint8_t*>(out.data())))
        die("Brotli compression failed");
    out.resize(size);
    return out;
}

std::string csp_sha256(const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr)) die("SHA-256 failed");
    std::string encoded(4 * ((length + 2) / 3) + 1, '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest, static_cast<int>(length));
    encoded.resize(static_cast<std::size_t>(written));
    return "'sha256-" + encoded + "'";
}

bool is_text(const std::string& key)
{
    for (const char* ext : {".html", ".js", ".mjs", ".css", ".svg", ".json", ".txt", ".map", ".xml", ".webmanifest"})
        if (key.ends_with(ext)) return true;
    return false;
}

// The keys of the scripts that the page loads: each src of a <script> element of index.html.
std::vector<std::string> page_scripts(const std::string& index)
{
    std::vector<std::string> keys;
    static const std::regex script(R"(<script\b[^>]*\bsrc\s*=\s*["']([^"']+)["'])", std::regex::icase);
    for (auto it = std::sregex_iterator(index.begin(), index.end(), script); it != std::sregex_iterator(); ++it) {
        std::string src = (*it)[1];
        if (src.find("://") != std::string::npos || src.starts_with("//")) continue;
        if (src.starts_with("./")) src.erase(0, 1);
        if (!src.starts_with("/")) src.insert(src.begin(), '/');
        keys.push_back(src);
    }
    return keys;
}

int embed_assets(const fs::path& dir, const fs::path& out)
{
    if (!fs::is_directory(dir)) die(dir.string() + " is not a folder");
    struct Entry {
        std::string key;
        std::string content;
    };
    std::vector<Entry> entries;
    for (const auto& item : fs::recursive_directory_iterator(dir)) {
        if (!item.is_regular_file()) continue;
        std::string key = "/" + fs::relative(item.path(), dir).generic_string();
        entries.push_back({key, read_file(item.path())});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });

    std::vector<std::string> hashes;
    auto index = std::find_if(entries.begin(), entries.end(), [](const Entry& e) { return e.key == "/index.html"; });
    if (index == entries.end()) die(dir.string() + " holds no index.html");
    for (const std::string& key : page_scripts(index->content)) {
        auto script = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.key == key; });
        if (script != entries.end()) hashes.push_back(csp_sha256(script->content));
    }

    std::string code = "// Generated by ostrilo-embed from the front end's build output; do not edit.\n"
                       "#include \"config/embedded.hpp\"\n\n"
                       "namespace ostrilo::config {\nnamespace {\n\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::string packed = compress(entries[i].content, is_text(entries[i].key));
        code += "// " + entries[i].key + ": " + std::to_string(entries[i].content.size()) + " bytes, " +
                std::to_string(packed.size()) + " compressed\n";
        code += "constexpr char file_" + std::to_string(i) + "[] =\n    " + literal(packed) + ";\n\n";
    }
    code += "constexpr shell::EmbeddedFile files[] = {\n";
    for (std::size_t i = 0; i < entries.size(); ++i)
        code += "    {" + literal(entries[i].key) + ", {file_" + std::to_string(i) + ", sizeof file_" + std::to_string(i) + " - 1}},\n";
    code += "};\n\n";
    if (!hashes.empty()) {
        code += "constexpr std::string_view script_hashes[] = {\n";
        for (const std::string& hash : hashes) code += "    " + literal(hash) + ",\n";
        code += "};\n\n";
    }
    code += "} // namespace\n\n"
            "std::span<const shell::EmbeddedFile> embedded_files() { return files; }\n";
    code += hashes.empty() ? "std::span<const std::string_view> embedded_script_hashes() { return {}; }\n"
                           : "std::span<const std::string_view> embedded_script_hashes() { return script_hashes; }\n";
    code += "\n} // namespace ostrilo::config\n";
    write_if_changed(out, code);
    return 0;
}

int embed_rgba(const fs::path& png, const fs::path& out)
{
    GError* error = nullptr;
    GdkPixbuf* loaded = gdk_pixbuf_new_from_file(png.c_str(), &error);
    if (!loaded) die("cannot read " + png.string() + ": " + (error ? error->message : "unknown error"));
    GdkPixbuf* image = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
    g_object_unref(loaded);
    int width = gdk_pixbuf_get_width(image), height = gdk_pixbuf_get_height(image);
    if (width != 32 || height != 32) die(png.string() + " is not 32 × 32");
    int stride = gdk_pixbuf_get_rowstride(image);
    const guchar* pixels = gdk_pixbuf_read_pixels(image);
    std::string rgba;
    for (int y = 0; y < height; ++y) rgba.append(reinterpret_cast<const char*>(pixels + y * stride), static_cast<std::size_t>(width) * 4);
    g_object_unref(image);

    std::string code = "// Generated by ostrilo-embed from the 32 × 32 logo; do not edit.\n"
                       "#include \"config/embedded.hpp\"\n\n"
                       "namespace ostrilo::config {\nnamespace {\n\n"
                       "constexpr std::uint8_t pixels[] = {";
    for (std::size_t i = 0; i < rgba.size(); ++i) {
        if (i % 16 == 0) code += "\n    ";
        code += std::to_string(static_cast<unsigned char>(rgba[i])) + ",";
    }
    code += "\n};\nstatic_assert(sizeof pixels == window_icon_size * window_icon_size * 4);\n\n"
            "} // namespace\n\n"
            "std::span<const std::uint8_t> window_icon_rgba() { return pixels; }\n\n"
            "} // namespace ostrilo::config\n";
    write_if_changed(out, code);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::string_view(argv[1]) == "assets") return embed_assets(argv[2], argv[3]);
    if (argc == 4 && std::string_view(argv[1]) == "rgba") return embed_rgba(argv[2], argv[3]);
    std::cerr << "usage: ostrilo-embed assets DIR OUT.cpp\n       ostrilo-embed rgba PNG OUT.cpp\n";
    return 2;
}
