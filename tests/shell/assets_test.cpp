/*
 * Checks the shell's embedded asset table from several sides: how request paths resolve to
 * embedded files, falling back to the page, and how raw request paths are percent-decoded and
 * given a media type. It also checks that every file of the real context's table decompresses, and
 * that the context holds one script digest per script the page loads. Those digests are recomputed
 * here by `sha256_csp` in content-security-policy form. The last test checks the built-in access
 * list for the main window, a denial overriding a grant, and the default window icon's pixels.
 */
#include "config/context.hpp"
#include "shell/assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>

using namespace ostrilo;
using shell::Assets;
using shell::EmbeddedFile;

namespace {

// Only the keys matter for resolving; the contents stay empty.
constexpr EmbeddedFile site[] = {
    {"/about.html", ""}, {"/assets/app.js", ""}, {"/docs/index.html", ""}, {"/index.html", ""},
};

// Hashes the bytes with SHA-256 through OpenSSL's EVP_Digest and base64-encodes the 32-byte
// digest, giving the `'sha256-…'` source form that `context.script_hashes` is compared against.
std::string sha256_csp(const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    // Base64 of 32 bytes is 44 characters (11 groups of 4), and EVP_EncodeBlock also writes a
    // terminating NUL, so 64 bytes are enough. The resize then cuts the string to the returned
    // length of 44.
    std::string encoded(64, '\0');
    encoded.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest, static_cast<int>(length))));
    return "'sha256-" + encoded + "'";
}

} // namespace

// From these cases, a path is tried as it stands, then with ".html" appended, then with
// "/index.html" appended (a trailing slash also works). Anything else, including a missing asset,
// gets "/index.html".
TEST(AssetResolver, AnswersRoutesAndMissingFilesWithThePage)
{
    Assets assets(site);
    const std::pair<const char*, const char*> cases[] = {
        {"/", "/index.html"},
        {"/index.html", "/index.html"},
        {"/assets/app.js", "/assets/app.js"},
        {"/about", "/about.html"},                   // the path with ".html"
        {"/docs", "/docs/index.html"},               // the path with "/index.html"
        {"/docs/", "/docs/index.html"},
        {"/devices", "/index.html"},                 // a route of the page
        {"/restore/42", "/index.html"},
        {"/assets/missing.js", "/index.html"},       // a missing script gets the page
        {"/assets/index-9u5XfLxM.css", "/index.html"},
    };
    for (auto [path, key] : cases) {
        const EmbeddedFile* file = assets.resolve(path);
        ASSERT_NE(file, nullptr) << path;
        EXPECT_EQ(file->key, key) << "path " << path;
    }
    // Without an "/index.html" key there is no page to fall back on, so an unknown route resolves
    // to nullptr.
    constexpr EmbeddedFile no_page[] = {{"/assets/app.js", ""}};
    EXPECT_EQ(Assets(no_page).resolve("/devices"), nullptr);
}

TEST(AssetResolver, DecodesRequestPathsAndNamesMediaTypes)
{
    // An empty request path is treated as the root.
    EXPECT_EQ(shell::request_path(""), "/");
    EXPECT_EQ(shell::request_path("/a%20b/%E2%9C%93.png"), "/a b/\xE2\x9C\x93.png");
    // A '%' not followed by two hex digits is kept literally rather than failing the whole path.
    EXPECT_EQ(shell::request_path("/100%/x%zz"), "/100%/x%zz");
    // The type comes from the last name's extension, ignoring case ("a.CSS"). A dot in a folder
    // name ("/dir.d/file") does not count, and a name with no extension gets
    // application/octet-stream.
    const std::pair<const char*, const char*> types[] = {
        {"/index.html", "text/html"},       {"/assets/index-D_8YXrbQ.js", "text/javascript"},
        {"/assets/a.CSS", "text/css"},      {"/assets/logo-y-dcRnQw.png", "image/png"},
        {"/favicon.svg", "image/svg+xml"},  {"/font.woff2", "font/woff2"},
        {"/data", "application/octet-stream"}, {"/dir.d/file", "application/octet-stream"},
    };
    for (auto [path, type] : types) EXPECT_EQ(shell::media_type(path), type) << path;
}

TEST(EmbeddedFiles, EveryFileDecompressesAndTheScriptDigestsMatch)
{
    shell::AppContext context = config::build_context();
    ASSERT_NE(context.assets.find("/index.html"), nullptr);
    std::string previous;
    for (const EmbeddedFile& file : context.assets.files()) {
        // A strict greater-than also rules out duplicate keys. Since `previous` starts empty, the
        // first key must not be empty either.
        EXPECT_GT(std::string(file.key), previous) << "the table must be sorted for the lookup";
        previous = file.key;
        EXPECT_TRUE(shell::decompress(file).has_value()) << file.key;
    }
    auto page = shell::decompress(*context.assets.find("/index.html"));
    ASSERT_TRUE(page);
    std::string lower = *page;
    // Lowercased so that the doctype check matches any letter case. The unsigned char parameter
    // keeps std::tolower away from negative values.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    EXPECT_NE(lower.find("<!doctype html>"), std::string::npos);

    // Every script file's digest is one the context holds, and there is one per script the page loads.
    std::size_t scripts = 0;
    for (const EmbeddedFile& file : context.assets.files()) {
        // A script counts only if its key appears somewhere in the page's text. Scripts the page
        // never loads need no digest.
        if (!file.key.ends_with(".js") || page->find(std::string(file.key)) == std::string::npos) continue;
        ++scripts;
        std::string hash = sha256_csp(*shell::decompress(file));
        EXPECT_NE(std::find(context.script_hashes.begin(), context.script_hashes.end(), hash), context.script_hashes.end()) << file.key;
    }
    // Every loaded script's digest was found, and the counts are equal, so the context holds
    // exactly one digest per loaded script.
    EXPECT_EQ(context.script_hashes.size(), scripts);

    // The bytes are not valid brotli, so decompression must fail with an error that names the
    // file's key.
    EmbeddedFile damaged{"/broken.js", "not brotli at all"};
    auto broken = shell::decompress(damaged);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(), "the embedded file /broken.js is damaged");
}

TEST(BuiltInConfiguration, GrantsTheMainWindowTheDefaultSetOnly)
{
    shell::AppContext context = config::build_context();
    EXPECT_TRUE(context.acl.unknown_permissions().empty());
    const auto& allowed = context.acl.allowed("main");
    // The family counts below add up to 92: 8+4+5+22+8+1+12+4+28.
    EXPECT_EQ(allowed.size(), 92u);
    std::map<std::string, int> families;
    for (const std::string& key : allowed) ++families[key.substr(0, key.find('|'))];
    EXPECT_EQ(families, (std::map<std::string, int>{{"app", 8}, {"event", 4}, {"image", 5}, {"menu", 22}, {"path", 8},
                                                    {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 28}}));
    EXPECT_TRUE(context.acl.allows("main", *shell::find_shell_command("event", "listen")));
    EXPECT_TRUE(context.acl.allows("main", *shell::find_shell_command("window", "title")));
    // Getters such as `title` are granted, but the setter is not. A window label with no
    // capability gets nothing at all.
    EXPECT_FALSE(context.acl.allows("main", *shell::find_shell_command("window", "set_title")));
    EXPECT_FALSE(context.acl.allows("other", *shell::find_shell_command("event", "listen")));

    // A denial wins over the grant that includes it; an unknown permission is reported.
    shell::Capability grant{.identifier = "a", .windows = {"main"}, .permissions = {"core:default", "core:event:deny-emit", "core:nothing:x"}};
    // A single capability, passed as a one-element span, combines a broad grant with a narrower
    // denial.
    auto acl = shell::ResolvedAcl::resolve(std::span(&grant, 1));
    EXPECT_FALSE(acl.allows("main", *shell::find_shell_command("event", "emit")));
    EXPECT_TRUE(acl.allows("main", *shell::find_shell_command("event", "emit_to")));
    EXPECT_EQ(acl.unknown_permissions(), std::vector<std::string>{"core:nothing:x"});

    // The window icon: 32 × 32 straight RGBA, transparent corners around an opaque middle.
    ASSERT_TRUE(context.default_window_icon);
    const auto& icon = *context.default_window_icon;
    // 32 × 32 pixels × 4 bytes = 4096.
    ASSERT_EQ(icon.rgba.size(), 4096u);
    EXPECT_EQ(icon.rgba[3], 0) << "corner alpha";
    // (16*32+16)*4+3 = 2115 is the alpha byte of the pixel at row 16, column 16. Index 3 above is
    // the alpha of pixel (0, 0).
    EXPECT_EQ(icon.rgba[(16 * 32 + 16) * 4 + 3], 255) << "middle alpha";
}
