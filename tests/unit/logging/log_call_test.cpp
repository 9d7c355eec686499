/*
 * Tests the quelno logging call by handing it a writer that copies each emitted line's text,
 * position, level and channel into a global vector, which the fixture empties before every test.
 * The LOG_TO_CAPTURE macro supplies file, line and function, so a test names only channel, level
 * and format. Later tests compile line formats from node expressions, and check that the debug
 * report sends seven lines to its log callback, and none when it is raised from inside a writer
 * while a log call is under way.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "quelno/debug/check.h"
#include "quelno/debug/report.h"
#include "quelno/logging/log.h"

namespace {

// One emitted line as the writer received it.
struct captured_line {
    std::string text;
    int position;
    int level;
    std::string channel;
};

std::vector<captured_line> g_lines;

// The unnamed parameters are ignored. The text is built from pointer and length, so it need not
// end in a NUL. The channel arrives already rewritten: the first test sees "brennamor_updater:"
// here while the text shows no colon.
void capture(int, const char*, int, const char*, const char* channel, int level, const char* text, std::size_t length,
             int position) {
    g_lines.push_back({std::string(text, length), position, level, channel});
}

class log_call : public testing::Test {
protected:
    // g_lines is global, so clearing it here keeps one test's lines out of the next.
    void SetUp() override { g_lines.clear(); }
};

#define LOG_TO_CAPTURE(channel, level, ...)                                                                  \
    quelno::logging::log(capture, 0, quelno::logging::default_format(), __FILE__, __LINE__, __PRETTY_FUNCTION__, \
                         channel, level, __VA_ARGS__)

TEST_F(log_call, lays_out_channel_level_time_and_text_with_tabs) {
    // Level 4 is named "info". The time comes from the clock, so the regex matches only its shape,
    // hh:mm:ss.mmm.
    LOG_TO_CAPTURE("brennamor_updater", 4, "Updater %s", "started");
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(g_lines[0].text,
                                 std::regex("brennamor_updater <info>\t\\[[0-2][0-9]:[0-5][0-9]:[0-5][0-9]\\.[0-9]{3}\\]\tUpdater started")))
        << g_lines[0].text;
    EXPECT_EQ(g_lines[0].position, quelno::logging::line_first);
    EXPECT_EQ(g_lines[0].channel, "brennamor_updater:");
}

TEST_F(log_call, names_every_level_and_prints_trace_outside_the_range) {
    // Every level from 0 to 7 is tried. Only 1 to 5 have their own names; 0, 6 and 7 all print as
    // "trace".
    const std::pair<int, const char*> cases[] = {{0, "trace"}, {1, "silent"}, {2, "ERROR"}, {3, "Warning"},
                                                 {4, "info"},  {5, "debug"},  {6, "trace"}, {7, "trace"}};
    for (const auto& [level, name] : cases) {
        g_lines.clear();
        LOG_TO_CAPTURE("c", level, "x");
        ASSERT_EQ(g_lines.size(), 1u);
        // The text up to the first tab is "channel <level>".
        EXPECT_EQ(g_lines[0].text.substr(0, g_lines[0].text.find('\t')), std::string("c <") + name + ">") << level;
    }
}

TEST_F(log_call, prints_a_slash_in_the_channel_as_a_colon) {
    // Both spellings print alike, so a slash in the channel becomes a colon.
    LOG_TO_CAPTURE("debug/bugtrap", 4, "x");
    LOG_TO_CAPTURE("debug:bugtrap", 4, "y");
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0].text.rfind("debug:bugtrap <info>\t", 0), 0u) << g_lines[0].text;
    EXPECT_EQ(g_lines[1].text.rfind("debug:bugtrap <info>\t", 0), 0u) << g_lines[1].text;
}

TEST_F(log_call, splits_at_line_feeds_with_positions_first_middle_last) {
    // Three pieces give positions 1, 0 and 2 for first, middle and last. The last piece starts
    // with "c <in", so each piece carries its own header.
    LOG_TO_CAPTURE("c", 4, "one\ntwo\nthree");
    ASSERT_EQ(g_lines.size(), 3u);
    EXPECT_EQ(g_lines[0].position, 1);
    EXPECT_EQ(g_lines[1].position, 0);
    EXPECT_EQ(g_lines[2].position, 2);
    EXPECT_EQ(g_lines[1].text.substr(g_lines[1].text.rfind('\t') + 1), "two");
    EXPECT_EQ(g_lines[2].text.substr(0, 5), "c <in");

    g_lines.clear();
    // A trailing line feed is not dropped; it yields a second, empty line at the last position.
    LOG_TO_CAPTURE("c", 4, "only\n");
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0].position, 1);
    EXPECT_EQ(g_lines[1].position, 2);
    EXPECT_EQ(g_lines[1].text.substr(g_lines[1].text.rfind('\t') + 1), "");
}

TEST_F(log_call, keeps_a_carriage_return_as_text) {
    LOG_TO_CAPTURE("c", 4, "a\rb");
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].text.substr(g_lines[0].text.rfind('\t') + 1), "a\rb");
}

TEST_F(log_call, cuts_a_message_at_16383_characters) {
    // 20000 characters with no line feed make one line, whose message part is cut to 16383.
    const std::string long_text(20000, 'z');
    LOG_TO_CAPTURE("c", 4, "%s", long_text.c_str());
    ASSERT_EQ(g_lines.size(), 1u);
    const std::string message = g_lines[0].text.substr(g_lines[0].text.rfind('\t') + 1);
    EXPECT_EQ(message.size(), 16383u);
}

TEST_F(log_call, before_a_writer_is_installed_writes_nothing_and_returns) {
    // A null writer writes nothing, and logging_depth is back to 0 afterwards.
    quelno::logging::log(nullptr, 0, quelno::logging::default_format(), __FILE__, __LINE__, "f", "c", 4, "%d", 1);
    EXPECT_TRUE(g_lines.empty());
    EXPECT_EQ(quelno::logging::logging_depth.load(), 0);
}

TEST_F(log_call, raw_layout_is_the_message_alone) {
    // Neither channel "c" nor level 2 appears in the raw layout.
    quelno::logging::log(capture, 0, quelno::logging::raw_format(), __FILE__, __LINE__, "f", "c", 2, "bare %d", 5);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].text, "bare 5");
}

TEST(compile_format, turns_a_node_expression_into_printf_text_and_field_order) {
    using namespace quelno::logging;
    line_format format;
    // Each node becomes %s and the literal's % is doubled to %%, giving "%s|%%|%s-%s". The order
    // keeps the three fields as they appear, and used counts each specifier, so time_ms is 0.
    compile_format(level_node + literal("|%|") + channel_node + literal("-") + message_node, format);
    EXPECT_STREQ(format.printf_text, "%s|%%|%s-%s");
    ASSERT_EQ(format.order_size, 3u);
    EXPECT_EQ(format.order[0], specifier_level);
    EXPECT_EQ(format.order[1], specifier_channel);
    EXPECT_EQ(format.order[2], specifier_message);
    EXPECT_EQ(format.used[specifier_channel], 1);
    EXPECT_EQ(format.used[specifier_time_ms], 0);

    EXPECT_STREQ(default_format().printf_text, "%s <%s>\t[%s]\t%s");
}

TEST(compile_format, a_ninth_field_is_a_buffer_overflow) {
    using namespace quelno::logging;
    line_format format;
    // Nine fields are one more than the order holds. EXPECT_EXIT runs this in a child process and
    // expects it to exit with code 2.
    EXPECT_EXIT(compile_format(message_node + message_node + message_node + message_node + message_node +
                                   message_node + message_node + message_node + message_node,
                               format),
                testing::ExitedWithCode(2), "");
}

std::vector<std::string> g_report_lines;
// The report's lines; the crash reporter's own start (on "debug:bugtrap") is not one.
void capture_report(const char* channel, bool, bool, const char* text) {
    // Only lines on channel "debug" are kept.
    if (std::string(channel) == "debug")
        g_report_lines.emplace_back(text);
}

int g_inner_report_lines = -1;
// Raises a report while the outer log call is still under way, then records how many report lines
// reached the callback.
void report_from_inside_a_log_call(int, const char*, int, const char*, const char*, int, const char*, std::size_t,
                                   int) {
    bool do_break = false;
    quelno::debug::on_error(&do_break, 1, 0, "assertion_failed", "fatal error", "f", "fn", 1, "inner");
    g_inner_report_lines = static_cast<int>(g_report_lines.size());
}

TEST(report, logs_seven_lines_and_none_while_a_log_call_is_under_way) {
    quelno::debug::log_callback.store(capture_report);
    g_report_lines.clear();
    bool do_break = false;
    // on_error sets do_break to true. The report's seven lines begin with an empty one, and
    // user_message is each of them followed by "\r\n", so it starts with "\r\n".
    quelno::debug::on_error(&do_break, 1, 0, "assertion_failed", "fatal error", "quelno/buffer_vector_inline",
                            "quelno::buffer_vector<int>::push_back", 305, "buffer overflow");
    EXPECT_TRUE(do_break);
    const std::vector<std::string> expected = {"",
                                               "Error occurred : assertion_failed",
                                               "Expression    : fatal error",
                                               "Description   : buffer overflow",
                                               "File          : quelno/buffer_vector_inline",
                                               "Line          : 305",
                                               "Function      : quelno::buffer_vector<int>::push_back"};
    EXPECT_EQ(g_report_lines, expected);
    EXPECT_EQ(std::string(quelno::debug::user_message()),
              "\r\nError occurred : assertion_failed\r\nExpression    : fatal error\r\nDescription   : buffer "
              "overflow\r\nFile          : quelno/buffer_vector_inline\r\nLine          : 305\r\nFunction      : "
              "quelno::buffer_vector<int>::push_back\r\n");

    g_report_lines.clear();
    // The inner report logs no line, yet user_message still takes its text. The callback is reset
    // afterwards so later tests are not captured.
    quelno::logging::log(report_from_inside_a_log_call, 0, quelno::logging::default_format(), __FILE__, __LINE__, "f",
                         "c", 4, "outer");
    EXPECT_EQ(g_inner_report_lines, 0);
    EXPECT_NE(std::string(quelno::debug::user_message()).find("Description   : inner"), std::string::npos);
    quelno::debug::log_callback.store(nullptr);
}

}  // namespace
