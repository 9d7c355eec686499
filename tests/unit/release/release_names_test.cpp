// Names written into install script lines read back, through the script's own
// parser and through the shell, as exactly the name; names bpk prints cannot
// steer the terminal.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "package/folder_table.h"
#include "package/script_text.h"
#include "release_names.h"

namespace {

using namespace brennamor;
using namespace brennamor::package_tool;

const char* const awkward[] = {"plain.txt", "with space", "double\"quote", "single'quote", "dollar$HOME$(id)",
                               "amp&er;sand|pipe", "per%cent%", "br{ace}s", "{app}", "}x{{", "{{}}", "a}",
                               "ünïcødé ñame", "less<than>", "back`tick`", "star*?[x]", "tab-less-#hash!"};

// The argument as the interpreter reads it: the quoted text, then (for paths) expanded.
std::string read_back(const std::string& argument, const package::folder_table* folders) {
    std::string text;
    std::size_t at = 1;  // past the opening quote
    EXPECT_EQ(package::script::read_quoted(argument, at, text, 4095), package::script::quoted_end::closed);
    EXPECT_EQ(at, argument.size()) << "text after the closing quote";
    if (folders == nullptr)
        return text;
    std::string expanded;
    EXPECT_TRUE(package::script::expand(text, *folders, package::script::expansion::path, expanded, 4095));
    return expanded;
}

std::string shell_output(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char chunk[256];
        std::size_t got;
        while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
            output.append(chunk, got);
        ::pclose(pipe);
    }
    return output;
}

TEST(release_names, every_name_reads_back_exactly_as_a_package_name_a_game_path_and_a_shell_word) {
    const package::folder_table folders({"/games/my game", "/tmp/run", "", "", "", "", "ann"});
    for (const char* name : awkward) {
        SCOPED_TRACE(name);
        EXPECT_EQ(read_back(quoted_argument(name), nullptr), name);
        EXPECT_EQ(read_back(quoted_argument("{app}/" + literal_for_expansion(name)), &folders),
                  std::string("/games/my game/") + name);
        // A cmd line: quoted, expanded for the shell, run by sh.
        const std::string line_text = read_back(
            quoted_argument("printf %s \"{app}/" + literal_for_expansion(shell_word_text(name)) + "\""), nullptr);
        std::string command;
        ASSERT_TRUE(package::script::expand(line_text, folders, package::script::expansion::shell, command, 4095));
        EXPECT_EQ(command.find('<'), std::string::npos) << "a '<' would start a tag";
        EXPECT_EQ(shell_output(command), std::string("/games/my game/") + name);
    }
}

TEST(release_names, names_a_script_cannot_carry_are_refused_with_the_reason) {
    std::string error;
    EXPECT_TRUE(check_release_path("data/level 1.dat", 64, error)) << error;
    EXPECT_FALSE(check_release_path("back\\slash", 64, error));
    EXPECT_NE(error.find("backslash"), std::string::npos);
    EXPECT_FALSE(check_release_path("line\rend", 64, error));
    EXPECT_NE(error.find("control character"), std::string::npos);
    // "{app}/" and the name within 259 bytes once the folder takes 64: 194 bytes of name fit, 195 do not.
    EXPECT_TRUE(check_release_path(std::string(194, 'n'), 64, error)) << error;
    EXPECT_FALSE(check_release_path(std::string(195, 'n'), 64, error));
    EXPECT_NE(error.find("too long"), std::string::npos);
    // Braces are written twice: they count twice.
    EXPECT_FALSE(check_release_path(std::string(100, '{'), 64, error));
}

TEST(release_names, printed_names_carry_no_control_character_and_ordinary_ones_are_unchanged) {
    // Windows separators and letters beyond ASCII (bytes from 0x80) stay as they are.
    for (const std::string name : {"bin\\game.exe", "ünïcødé ñame", "a\\x1b", "~ space\"quote"})
        EXPECT_EQ(printable_text(name), name);
    // Every byte below 0x20, and 0x7F, and no other.
    for (int byte = 0; byte < 0x100; ++byte) {
        const std::string name = std::string("a") + static_cast<char>(byte) + "b";
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "a\\x%02xb", static_cast<unsigned>(byte));
        EXPECT_EQ(printable_text(name), byte < 0x20 || byte == 0x7F ? std::string(escaped) : name) << byte;
    }
    // A name holding one has its backslashes doubled: its "\\x1b" cannot pass for an escaped ESC.
    EXPECT_EQ(printable_text("a\x1b[2Jb\nfake\\x1b"), "a\\x1b[2Jb\\x0afake\\\\x1b");
}

}  // namespace
