#pragma once

// What the build generates from the front end's output and the logo (tools/embed.cpp).

#include "shell/assets.hpp"

#include <cstdint>
#include <span>
#include <string_view>

namespace ostrilo::config {

// Every file of the front end's build output, sorted by key.
std::span<const shell::EmbeddedFile> embedded_files();

// The SHA-256 digests of the scripts that the page loads, as a content security policy writes
// them ("'sha256-…'").
std::span<const std::string_view> embedded_script_hashes();

// The 32 × 32 application icon as straight RGBA pixels (4,096 bytes).
std::span<const std::uint8_t> window_icon_rgba();
inline constexpr std::uint32_t window_icon_size = 32;

} // namespace ostrilo::config
