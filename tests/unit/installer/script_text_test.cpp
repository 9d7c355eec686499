// The script's text rules: lines, quoted arguments, folder expansion with its
// brace rules, numbers, and the shell escaping of folder values.

#include <clocale>

#include <gtest/gtest.h>

#include "package/folder_table.h"
#include "package/script_prescan.h"
#include "package/script_text.h"

namespace {

using namespace brennamor::package;
using namespace brennamor::package::script;

// The first value is {app}, the second {tmp} and the last {username}; the separate path is what
// any other name expands to.
const folder_table folders({"/games/My Game", "/tmp/t", "/menu", "/desk", "/docs", "/un/install", "tester"},
                           "/opt/updater");

// limit is the longest result accepted; a refused expansion shows as "<refused>".
std::string expanded(std::string_view text, expansion mode = expansion::path, std::size_t limit = 259) {
    std::string out;
    return expand(text, folders, mode, out, limit) ? out : "<refused>";
}

TEST(script_expansion, folders_braces_and_separators) {
    EXPECT_EQ(expanded("{app}\\bin\\game.exe"), "/games/My Game/bin/game.exe");
    EXPECT_EQ(expanded("{username}-{tmp}"), "tester-/tmp/t");
    // Any other name is the updater itself; an unended name runs to the end.
    EXPECT_EQ(expanded("{nothing}/x"), "/opt/updater/x");
    // An unended {app} still expands, and "a/" followed by "/games/My Game" gives a doubled slash.
    EXPECT_EQ(expanded("a/{app"), "a//games/My Game");
    // {{ is one brace; a closing brace right after a copied character is dropped.
    EXPECT_EQ(expanded("{{x}}"), "{x}");
    EXPECT_EQ(expanded("a}b"), "ab");
    EXPECT_EQ(expanded("}}"), "}");
    EXPECT_EQ(expanded("{app}}"), "/games/My Game}");
    EXPECT_EQ(expanded("{{"), "{");
    // Longer than the limit is refused, not cut.
    EXPECT_EQ(expanded("{app}/" + std::string(245, 'x')), "<refused>");
    EXPECT_EQ(expanded("{app}/" + std::string(244, 'x')).size(), 259u);
}

TEST(script_expansion, shell_commands_get_the_shell_values_and_keep_their_backslashes) {
    // `&` is escaped for cmd.exe and `"` for sh: the value changes on either system.
    const folder_table odd({"/g/a&b \"c\"", "", "", "", "", "", ""}, "/u");
    // The check below only proves anything if escaping really changes this value.
    ASSERT_NE(odd.shell_value(folder_app), odd.value(folder_app));
    std::string out;
    // Shell mode puts in the shell value and leaves backslashes alone, so "\n" stays a backslash
    // and an n.
    ASSERT_TRUE(expand("echo \"{app}\" \\n", odd, expansion::shell, out, 4095));
    EXPECT_EQ(out, "echo \"" + odd.shell_value(folder_app) + "\" \\n");
    // Path mode uses the raw value and turns each backslash into "/".
    ASSERT_TRUE(expand("{app}\\x", odd, expansion::path, out, 259));
    EXPECT_EQ(out, "/g/a&b \"c\"/x");
}

TEST(script_lines, cr_lf_ends_a_line_and_the_last_may_lack_it) {
    // Only CR LF ends a line; a lone LF stays inside "three\nstill three".
    const std::string script = "one\r\n\r\nthree\nstill three\r\nlast";
    std::size_t cursor = 0;
    std::vector<std::string> lines;
    while (cursor < script.size())
        lines.emplace_back(next_line(script, cursor));
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "", "three\nstill three", "last"}));
    cursor = 0;
    const std::string ended = "one\r\n";
    // After a final CR LF the cursor stands at the end, so a loop on cursor < size does not add an
    // empty line.
    next_line(ended, cursor);
    EXPECT_EQ(cursor, ended.size());
}

TEST(script_arguments, quotes_escapes_separators_and_limits) {
    const std::string line = "patch( \"a\\\\b\\\"c\", \"unended";
    EXPECT_TRUE(is_command(line, "patch"));
    // Refused with no blank after the parenthesis, and refused for a longer word that only starts
    // with the command.
    EXPECT_FALSE(is_command("patch(\"x\")", "patch"));
    EXPECT_FALSE(is_command("patched( \"x\" )", "patch"));
    argument_reader in(line, "patch");
    std::string value;
    ASSERT_TRUE(in.quoted(value, 100));
    EXPECT_EQ(value, "a\\b\"c");
    ASSERT_TRUE(in.separator());
    // An argument with no closing quote still reads to the end of the line, but then no separator
    // follows it.
    ASSERT_TRUE(in.quoted(value, 100));
    EXPECT_EQ(value, "unended");
    EXPECT_FALSE(in.separator());

    argument_reader too_long("cmd( \"12345\" )", "cmd");
    // A value longer than the limit, here 5 characters against 4, is refused rather than cut.
    EXPECT_FALSE(too_long.quoted(value, 4));
}

TEST(script_numbers, assert_fields_and_the_rbspatch_share) {
    std::string path;
    std::uint64_t size = 0, crc = 0;
    // The size is decimal and the CRC is hex without 0x.
    ASSERT_TRUE(read_assert("assert( \"{app}\\\\f\", 1234, 0b19a653 )", path, size, crc));
    EXPECT_EQ(path, "{app}\\f");
    EXPECT_EQ(size, 1234u);
    EXPECT_EQ(crc, 0x0b19a653u);
    EXPECT_FALSE(read_assert("assert( \"f\", 12x, 0 )", path, size, crc));
    // A 16-digit size is refused even though it fits in 64 bits.
    EXPECT_FALSE(read_assert("assert( \"f\", 1234567890123456, 0 )", path, size, crc));
    EXPECT_FALSE(read_assert("assert( \"f\", 1, 0g )", path, size, crc));
    EXPECT_FALSE(read_assert("assert( \"f\", 1 )", path, size, crc));

    // The same whatever the numeric locale (where a comma locale is installed).
    const char* comma = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    float ratio = 0;
    EXPECT_TRUE(parse_ratio("0.25", ratio));
    EXPECT_FLOAT_EQ(ratio, 0.25f);
    // Restores "C" only if the locale was actually changed.
    if (comma != nullptr)
        std::setlocale(LC_NUMERIC, "C");
    // Shares are clamped to 0..1: 7 gives 1, -2 gives 0, and nan gives 1.
    EXPECT_TRUE(parse_ratio("7", ratio));
    EXPECT_FLOAT_EQ(ratio, 1.0f);
    EXPECT_TRUE(parse_ratio("-2", ratio));
    EXPECT_FLOAT_EQ(ratio, 0.0f);
    EXPECT_TRUE(parse_ratio("nan", ratio));
    EXPECT_FLOAT_EQ(ratio, 1.0f);
    EXPECT_FALSE(parse_ratio("x", ratio));
}

TEST(script_prescan, assert_sizes_go_to_the_step_of_the_patch_before_them) {
    std::array<progress_data, step_record_count> records{};
    float ratio = 1.0f;
    // Worked: the assert total is 1000+101+7+20+30 = 1158; each patch's share goes to the first
    // assert after it, even with the cmd line between, so rbspatch gets 101 and the 7 stays with
    // the assert step only.
    prescan_script("assert( \"a\", 1000, 0 )\r\n"
                   "patch( \"rbspatch\", \"s\", \"p\", \"t\", 0.5 )\r\n"
                   "cmd( \"between\" )\r\n"
                   "assert( \"t\", 101, 0 )\r\n"
                   "assert( \"u\", 7, 0 )\r\n"
                   "patch( \"mspatch\", \"s\", \"p\", \"t\" )\r\n"
                   "assert( \"t\", 20, 0 )\r\n"
                   "patch( \"bspatch\", \"s\", \"p\", \"t\" )\r\n"
                   "assert( \"t\", 30, 0 )",
                   records, ratio);
    // ratio comes out as the share of the last rbspatch line.
    EXPECT_FLOAT_EQ(ratio, 0.5f);
    EXPECT_EQ(records[step_assert].total, 1158u);
    EXPECT_EQ(records[step_rbspatch_delta].total, 50u);  // 101 * 0.5, truncated
    EXPECT_EQ(records[step_rbspatch_copy].total, 50u);
    EXPECT_EQ(records[step_mspatch].total, 20u);
    EXPECT_EQ(records[step_bspatch].total, 30u);
}

}  // namespace
