// Fuzzes the snapshot reader and writer. Properties checked, besides the absence of crashes,
// hangs and sanitizer reports:
// - a document that reads is written to a text that reads back to an equal record, and writing
//   that record again gives the same bytes;
// - a failed read names its place;
// - a record built from arbitrary bytes (texts that need not be UTF-8) is written to a text that
//   reads, and from then on write and read are a fixed point.
#include "scanner/snapshot.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

using ostrilo::scanner::Snapshot;

namespace {

[[noreturn]] void broken(const char* property, std::string_view text)
{
    std::fprintf(stderr, "property broken: %s\ntext: %.*s\n", property, static_cast<int>(text.size()), text.data());
    std::abort();
}

void check_written_reads_back(const Snapshot& snapshot, bool expect_equal)
{
    const std::string written = ostrilo::scanner::serialize_snapshot(snapshot);
    auto read = ostrilo::scanner::deserialize_snapshot(written);
    if (!read) broken(read.error().message().c_str(), written);
    if (expect_equal && !(*read == snapshot)) broken("the written record reads back different", written);
    const std::string again = ostrilo::scanner::serialize_snapshot(*read);
    if (!expect_equal) {
        auto reread = ostrilo::scanner::deserialize_snapshot(again);
        if (!reread || !(*reread == *read)) broken("rewriting is not stable", again);
    }
    if (expect_equal && again != written) broken("writing the read record gives other bytes", again);
}

// Cuts the bytes into texts at each 0xFF 0x00 pair; the first bytes also choose the numbers.
Snapshot record_from_bytes(std::string_view bytes)
{
    Snapshot s;
    std::uint64_t seed = 0;
    for (std::size_t i = 0; i < bytes.size() && i < 8; ++i) seed = seed << 8 | static_cast<unsigned char>(bytes[i]);
    s.system.ram_gb = static_cast<std::uint32_t>(seed);
    s.system.disk_gb = static_cast<std::uint32_t>(seed >> 32);
    s.created_at = {static_cast<std::int64_t>(seed * 0x9e3779b97f4a7c15u), static_cast<std::uint32_t>(seed % 1'000'000'000u)};
    std::string* texts[] = {&s.system.device_name, &s.system.cpu, &s.git.gitconfig.emplace(), &s.node.npm_version.emplace()};
    std::size_t field = 0;
    for (std::size_t start = 0; start <= bytes.size();) {
        std::size_t end = bytes.find(std::string_view("\xff\x00", 2), start);
        if (end == std::string_view::npos) end = bytes.size();
        const std::string_view text = bytes.substr(start, end - start);
        switch (field % 6) {
        case 0: case 1: case 2: case 3: *texts[field % 6] = text; break;
        case 4: s.applications.emplace_back(text); break;
        case 5: s.python.packages.emplace_back(text); break;
        }
        ++field;
        start = end + 2;
    }
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (auto snapshot = ostrilo::scanner::deserialize_snapshot(input)) {
        check_written_reads_back(*snapshot, true);
    } else if (snapshot.error().message().find(" at line ") == std::string::npos) {
        broken("a failed read names no place", snapshot.error().message());
    }
    if (!input.empty() && input[0] == '\x01') check_written_reads_back(record_from_bytes(input.substr(1)), false);
    return 0;
}
