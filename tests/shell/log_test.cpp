#include "core/log.hpp"

#include <gtest/gtest.h>

#include <string>

using ostrilo::log::Filter;
using ostrilo::log::Level;

struct FilterCase {
    const char* spec;
    const char* module;
    Level level;
};

TEST(LogFilter, TheMostSpecificDirectiveDecides)
{
    const FilterCase cases[] = {
        {"", "Gtk", Level::warn},
        {"info", "Gtk", Level::info},
        {"error,Gtk=debug", "Gtk", Level::debug},
        {"error,Gtk=debug", "WebKit", Level::error},
        {"gtk=trace", "Gtk", Level::trace},                    // module names ignore ASCII case
        {"GLib=off", "GLib-GIO", Level::off},                  // a module covers the ones below it
        {"GLib=off", "GLibc", Level::warn},                    // but not a longer name
        {"GLib=off,GLib-GIO=info", "GLib-GIO", Level::info},   // the longer module wins
        {"Gtk=info,Gtk=error", "Gtk", Level::error},           // the last of equals wins
        {" debug , WebKit = warn ", "WebKit", Level::warn},
        {"WebKit", "WebKit", Level::trace},                    // a bare module: everything of it
    };
    for (const FilterCase& c : cases)
        EXPECT_EQ(Filter::parse(c.spec).level_for(c.module), c.level) << "spec `" << c.spec << "` module " << c.module;
}

TEST(LogFilter, CollectsDirectivesItCannotRead)
{
    Filter filter = Filter::parse("info,Gtk=loud,=debug");
    EXPECT_EQ(filter.rejected(), (std::vector<std::string>{"Gtk=loud", "=debug"}));
    EXPECT_EQ(filter.level_for("Gtk"), Level::info);
    EXPECT_FALSE(Filter::parse("off").enabled("Gtk", Level::error));
    EXPECT_TRUE(Filter::parse("warn").enabled("Gtk", Level::error));
}
