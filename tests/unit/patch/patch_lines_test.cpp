// bpk make's `patched` lines: expanded into the patch command and the assert
// of the new file, everything else left as written.

#include <gtest/gtest.h>

#include "patch_lines.h"
#include "tests/support/temp_folder.h"

namespace {

using brennamor::package_tool::expand_patch_lines;

// The extract line passes through unchanged. Each patched line becomes a patch line without its
// fifth argument, the new file named relative to the folder, and then an assert line. The assert
// names the target, the fourth argument, and gives the new file's size: 3 for "abc". The rbspatch
// line keeps its 0.25 ratio. Both the backslash and the slash forms of the new file's path find
// the same file. The escaped quote in the target is copied as written. The script's last line has
// no line ending, and neither does the output.
TEST(patch_lines, a_patched_line_becomes_the_patch_and_the_assert_of_the_new_file) {
    test_support::temp_folder from;
    from.make_file("new/game.bin", "abc");
    const std::string script =
        "extract( \"game.patch\", \"{tmp}\\\\game.patch\" )\r\n"
        "patched( \"rbspatch\", \"{app}\\\\game.bin\", \"{tmp}\\\\game.patch\", \"{app}\\\\game.new\", \"new\\\\game.bin\", 0.25 )\r\n"
        "patched( \"bspatch\", \"a\", \"p\", \"b \\\" c\", \"new/game.bin\" )";
    std::string expanded, error;
    ASSERT_TRUE(expand_patch_lines(script, from.path(), expanded, error)) << error;
    EXPECT_EQ("extract( \"game.patch\", \"{tmp}\\\\game.patch\" )\r\n"
              "patch( \"rbspatch\", \"{app}\\\\game.bin\", \"{tmp}\\\\game.patch\", \"{app}\\\\game.new\", 0.25 )\r\n"
              "assert( \"{app}\\\\game.new\", 3, b19a653 )\r\n"
              "patch( \"bspatch\", \"a\", \"p\", \"b \\\" c\" )\r\n"
              "assert( \"b \\\" c\", 3, b19a653 )",
              expanded);
}

TEST(patch_lines, malformed_lines_and_unreadable_new_files_are_refused_with_the_line_number) {
    test_support::temp_folder from;
    from.make_file("new.bin", "x");
    // A patched line is refused when the ratio is missing or surplus for its kind, when the new
    // file is missing or lies outside the folder, when an argument is missing, and when the
    // closing parenthesis is missing.
    const char* bad[] = {
        "patched( \"rbspatch\", \"a\", \"p\", \"b\", \"new.bin\" )",          // no ratio
        "patched( \"bspatch\", \"a\", \"p\", \"b\", \"new.bin\", 0.5 )",      // a ratio it does not take
        "patched( \"bspatch\", \"a\", \"p\", \"b\", \"missing.bin\" )",
        "patched( \"bspatch\", \"a\", \"p\", \"b\", \"../new.bin\" )",
        "patched( \"bspatch\", \"a\", \"p\", \"b\" )",
        "patched( \"bspatch\", \"a\", \"p\", \"b\", \"new.bin\"",
    };
    for (const char* line : bad) {
        std::string expanded, error;
        EXPECT_FALSE(expand_patch_lines(std::string("cmd( \"x\" )\r\n") + line, from.path(), expanded, error)) << line;
        EXPECT_EQ(0u, error.find("line 2: ")) << error;
    }
}

}  // namespace
