// A shortcut's argument text split as Windows programs split it, and the texts
// an entry may hold.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "updater/desktop_entry.h"

namespace {

using brennamor_updater::split_command_line;
using brennamor_updater::usable_desktop_text;
using words = std::vector<std::string>;

TEST(desktop_entry, arguments_split_by_the_windows_rules) {
    EXPECT_EQ(split_command_line(""), words{});
    EXPECT_EQ(split_command_line("  \t "), words{});
    EXPECT_EQ(split_command_line(" -a  b\tc "), (words{"-a", "b", "c"}));
    EXPECT_EQ(split_command_line("\"two words\" x\"y z\"w \"\""), (words{"two words", "xy zw", ""}));
    // Backslashes are literal unless a quote follows: 2n give n and the quote
    // groups, 2n+1 give n and a literal quote.
    EXPECT_EQ(split_command_line(R"(C:\a\b a\\"b c" a\"b a\\\"b)"), (words{R"(C:\a\b)", R"(a\b c)", R"(a"b)", R"(a\"b)"}));
    EXPECT_EQ(split_command_line(R"("unclosed \\ end)"), (words{R"(unclosed \\ end)"}));
}

TEST(desktop_entry, only_well_formed_utf8_without_control_characters_is_usable) {
    EXPECT_TRUE(usable_desktop_text(""));
    EXPECT_TRUE(usable_desktop_text("Brennamör 勇者 \xf0\x9f\x8e\xae $%\"'\\"));
    for (const std::string& bad : std::vector<std::string>{"a\nb", std::string("a\0b", 3), std::string("tab\t"), std::string("\x7f"),
                                  std::string("\xff"), std::string("\xc3"), std::string("\xc0\xaf"),
                                  std::string("\xe0\x80\xaf"), std::string("\xed\xa0\x80"), std::string("\xf4\x90\x80\x80"),
                                  std::string("\xc3\x28")})
        EXPECT_FALSE(usable_desktop_text(bad)) << testing::PrintToString(bad);
}

}  // namespace
