/*
 * Tests the text helpers. `from_utf8_lossy` must replace invalid bytes, and `is_valid_utf8` must
 * agree with it. `trim` and `split_whitespace` must treat Unicode white space as white space.
 * `split_lines` must break only at a line feed, with or without a carriage return before it.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

using namespace ostrilo;

struct LossyCase { std::string_view name, bytes, text; };
// A well-started but cut sequence gives one replacement. Each byte that cannot begin a valid
// sequence gives its own, so the overlong pair gives two and the surrogate gives three.
const LossyCase lossy_cases[] = {
    {"ascii", "abc", "abc"},
    {"valid multibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    {"lone continuation", "a\x80" "b", "a\xEF\xBF\xBD" "b"},
    {"truncated sequence at end", "a\xE2\x82", "a\xEF\xBF\xBD"},
    {"truncated then ascii", "\xE2\x82" "a", "\xEF\xBF\xBD" "a"},
    {"overlong two bytes", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"latin-1 byte", "caf\xE9", "caf\xEF\xBF\xBD"},
};

TEST(Text, LossyUtf8ReplacesEachInvalidSequence)
{
    for (const auto& c : lossy_cases) {
        EXPECT_EQ(text::from_utf8_lossy(c.bytes), c.text) << c.name;
        // Bytes are valid exactly when lossy decoding leaves them unchanged.
        EXPECT_EQ(text::is_valid_utf8(c.bytes), c.bytes == c.text) << c.name;
    }
}

TEST(Text, TrimRemovesUnicodeWhiteSpace)
{
    EXPECT_EQ(text::trim(" \t\n14.5\r\n "), "14.5");
    EXPECT_EQ(text::trim("\xC2\xA0\xE3\x80\x80x y\xE2\x80\xA8"), "x y");  // NBSP, ideographic space, LS
    EXPECT_EQ(text::trim("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");         // zero-width space is not white space
    EXPECT_EQ(text::trim("   "), "");
    EXPECT_EQ(text::trim(""), "");
}

TEST(Text, SplitLines)
{
    using V = std::vector<std::string_view>;
    // "\r\n" ends a line just as "\n" does. An empty line in the middle is kept, and a final line
    // feed adds no empty last line.
    EXPECT_EQ(text::split_lines("a\r\nb\n\nc\n"), (V{"a", "b", "", "c"}));
    // A lone carriage return is not a line break and stays in the text.
    EXPECT_EQ(text::split_lines("a\rb"), (V{"a\rb"}));
    EXPECT_EQ(text::split_lines("x\r"), (V{"x\r"}));
    // Empty input gives no lines, while "\n" alone gives one empty line.
    EXPECT_EQ(text::split_lines(""), V{});
    EXPECT_EQ(text::split_lines("\n"), (V{""}));
}

TEST(Text, SplitWhitespace)
{
    using V = std::vector<std::string_view>;
    // Runs of spaces, tabs and no-break spaces separate pieces as one, and no empty pieces are
    // produced.
    EXPECT_EQ(text::split_whitespace("  /dev/disk1s1  488245288 \xC2\xA0 x "), (V{"/dev/disk1s1", "488245288", "x"}));
    EXPECT_EQ(text::split_whitespace(" \t "), V{});
}
