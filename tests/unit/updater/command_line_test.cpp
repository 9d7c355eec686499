/*
 * Tests how the updater reads its command line: command_line::parse takes the whole argument
 * vector, with the program at index 0 and the action keyword at index 1, and returns one value
 * holding the action, the fields that action reads, a valid flag, and a problems text that names
 * each refused argument by its position. The position numbers in that text equal the vector
 * indexes, so "argument 10" is args[10]. game_layout builds real folders and ready argument
 * vectors for update and install, and the tests change single slots by index. Parsing also sets
 * process().game_name from the pipe name, which is process-wide state, so a test that changes it
 * restores the default at its end.
 */
#include <gtest/gtest.h>

#include "tests/unit/updater/updater_fixture.h"
#include "updater/command_line.h"
#include "updater/process_values.h"

namespace {

using namespace brennamor_updater;
using test_support::game_layout;

// A wrapper so that each test parses with one short call.
command_line read_command_line(const std::vector<std::string>& arguments) { return command_line::parse(arguments); }

TEST(command_line, update_reads_every_field_and_checks_its_paths) {
    game_layout layout;
    // In update_arguments, index 2 is the pipe name, 4 the download kind, 5 the app folder, 9 the
    // uninstaller, 10 the user name, 11 the temporary folder, 12 the server address and 13 the
    // port, as the tests below rely on.
    auto u = read_command_line(layout.update_arguments());
    EXPECT_EQ(u.action, action_update);
    EXPECT_TRUE(u.valid) << u.problems;
    EXPECT_EQ(u.pipe_name, game_layout::pipe_name());
    // The game name is not a field of the result; it is read from the pipe name into process(),
    // where it stays after the parse.
    EXPECT_EQ(process().game_name, "brennamor");
    EXPECT_EQ(u.version, "1.0.0");
    EXPECT_EQ(u.download, download_type_http);
    EXPECT_EQ(u.app_folder, layout.app);
    EXPECT_EQ(u.downloads_folder, layout.app + "/downloads");
    EXPECT_EQ(u.start_menu_folder, layout.start_menu);
    EXPECT_EQ(u.desktop_folder, layout.desktop);
    EXPECT_EQ(u.user_documents_folder, layout.documents);
    EXPECT_EQ(u.uninstaller_path, layout.uninstaller);
    EXPECT_EQ(u.user_name, "ann");
    EXPECT_EQ(u.temporary_folder, layout.temporary);
    EXPECT_EQ(u.server_address, "127.0.0.1/updates");
    EXPECT_EQ(u.server_service, "8080");
    EXPECT_EQ(u.port, 6881);
    EXPECT_FALSE(u.pipe_disabled);
}

TEST(command_line, keywords_ignore_letter_case_and_unknown_actions_uninstall) {
    game_layout layout;
    auto args = layout.update_arguments("UpDaTe");
    // The download kind also ignores case: "TORRENT" selects torrent, and any other word falls
    // back to http.
    args[4] = "TORRENT";
    auto u = read_command_line(args);
    EXPECT_EQ(u.action, action_update);
    EXPECT_EQ(u.download, download_type_torrent);

    args = layout.update_arguments("FULL_UPDATE");
    args[4] = "anything";
    u = read_command_line(args);
    EXPECT_EQ(u.action, action_full_update);
    EXPECT_EQ(u.download, download_type_http);

    // An action word the parser does not know is read as uninstall, using the install layout with
    // the package path at index 3.
    u = read_command_line(layout.install_arguments("remove_everything"));
    EXPECT_EQ(u.action, action_uninstall);
    EXPECT_EQ(u.package_path, layout.package);
    EXPECT_TRUE(u.valid) << u.problems;

    u = read_command_line(layout.install_arguments("Install"));
    EXPECT_EQ(u.action, action_install);
    // Install takes no downloads folder, so that field stays empty.
    EXPECT_EQ(u.downloads_folder, "");
}

TEST(command_line, server_address_without_colon_gets_http_and_a_long_service_is_cut_to_15) {
    game_layout layout;
    auto args = layout.update_arguments();
    // With no colon, the whole text is the address and the service defaults to "http".
    args[12] = "updates.example/path";
    auto u = read_command_line(args);
    EXPECT_EQ(u.server_address, "updates.example/path");
    EXPECT_EQ(u.server_service, "http");

    // The part after the colon keeps only its first 15 characters, so 20 digits become
    // "123456789012345".
    args[12] = "host:12345678901234567890";
    u = read_command_line(args);
    EXPECT_EQ(u.server_address, "host");
    EXPECT_EQ(u.server_service, "123456789012345");
}

TEST(command_line, a_port_is_a_number_from_1_to_65535_and_the_upload_limit_wraps) {
    game_layout layout;
    auto args = layout.update_arguments();
    args[13] = "65535";
    EXPECT_EQ(read_command_line(args).port, 65535);
    // The rejected ports are a trailing letter, two values above 65535, zero, an empty text, a
    // sign, letters and a hex prefix; every one of them gives the same problem text.
    for (const char* bad : {"8a", "70000", "65536", "0", "", "-1", "abc", "0x50"}) {
        args[13] = bad;
        const auto u = read_command_line(args);
        EXPECT_FALSE(u.valid) << bad;
        EXPECT_NE(u.problems.find("argument 13 (port) is not a number from 1 to 65535"), std::string::npos)
            << bad << ": " << u.problems;
    }

    // A seed line holds the pipe, the app folder, documents, user, port, a seeding-reports flag
    // and an upload limit. The downloads folder comes from index 3 plus "/downloads", while
    // app_folder stays empty.
    auto seed = std::vector<std::string>{"x",   "seed", game_layout::pipe_name(), layout.app, layout.documents,
                                         "ann", "6881", "true",                  "4294967297"};
    auto u = read_command_line(seed);
    EXPECT_EQ(u.action, action_seed);
    EXPECT_TRUE(u.valid) << u.problems;
    EXPECT_EQ(u.downloads_folder, layout.app + "/downloads");
    EXPECT_EQ(u.app_folder, "");
    EXPECT_TRUE(u.seeding_reports);
    // 4294967297 is 2^32 + 1, so a 32-bit limit keeps 1.
    EXPECT_EQ(u.upload_limit, 1u);  // 4294967297 wraps in 32 bits

    // Unlike the keywords, this flag matches only in lower case: "TRUE" reads as false.
    seed[7] = "TRUE";
    EXPECT_FALSE(read_command_line(seed).seeding_reports);
    // In a seed line the port is at index 6, so 70000 there makes the line invalid.
    seed[6] = "70000";
    EXPECT_FALSE(read_command_line(seed).valid);
}

TEST(command_line, disable_pipe_is_found_from_the_actions_own_position) {
    game_layout layout;
    auto args = layout.update_arguments();
    args.push_back("DISABLE_PIPE");
    EXPECT_TRUE(read_command_line(args).pipe_disabled);

    // At position 13 it is also read as the port.
    args = layout.update_arguments();
    // Index 13 is both the port and the first place searched for disable_pipe, so the word counts
    // as both.
    args[13] = "disable_pipe";
    auto u = read_command_line(args);
    EXPECT_TRUE(u.pipe_disabled);
    EXPECT_TRUE(u.valid) << u.problems;
    // Digit by digit, in 16 bits: 'd' - '0' = 52, 'i' - '0' = 57, ... ends at 56585.
    EXPECT_EQ(u.port, 56585);

    // Before its position it is just another argument.
    auto install = layout.install_arguments();
    install.push_back("disable_pipe");
    EXPECT_TRUE(read_command_line(install).pipe_disabled);
    install = layout.install_arguments();
    install[10] = "disable_pipe";  // the temporary folder's place; the search starts there
    EXPECT_TRUE(read_command_line(install).pipe_disabled);

    // Copy has only five fields, so disable_pipe lands at index 5, is found there, and the line
    // stays valid.
    const std::vector<std::string> copy = {"x", "copy", game_layout::pipe_name(), layout.documents, "ann",
                                           "disable_pipe"};
    u = read_command_line(copy);
    EXPECT_TRUE(u.pipe_disabled);
    EXPECT_TRUE(u.valid);
}

TEST(command_line, game_name_starts_at_the_30th_character_of_the_pipe_name) {
    game_layout layout;
    auto args = layout.update_arguments();
    args[2] = game_layout::pipe_name("kingdom");
    read_command_line(args);
    EXPECT_EQ(process().game_name, "kingdom");

    // A pipe name of exactly 29 characters leaves an empty game name and a valid line. The game
    // name is set to "before" first, to show the old value is overwritten.
    args[2] = std::string(29, 'p');
    process().game_name = "before";
    auto u = read_command_line(args);
    EXPECT_EQ(process().game_name, "");
    EXPECT_TRUE(u.valid);

    // The prefix is counted in characters, not bytes.
    args[2] = "/tmp/\xC3\xA9t\xC3\xA9-launcher-0123456789/kingdom";  // "/tmp/été-launcher-0123456789/" is 29 characters
    read_command_line(args);
    EXPECT_EQ(process().game_name, "kingdom");

    // A game name names the log's folder: it may not climb out of it.
    args[2] = game_layout::pipe_name("..");
    EXPECT_FALSE(read_command_line(args).valid);
    args[2] = game_layout::pipe_name("a/b");
    EXPECT_FALSE(read_command_line(args).valid);
    // Restores the game name that the other tests expect in process().
    process().game_name = "brennamor";
}

TEST(command_line, missing_and_too_long_arguments_are_refused_with_a_reason) {
    game_layout layout;
    auto args = layout.update_arguments();
    // Keeps indexes 0 to 6 and puts disable_pipe at index 7, so index 8 is the first one missing.
    args.resize(7);
    args.push_back("disable_pipe");  // a short line still honours it
    auto u = read_command_line(args);
    EXPECT_FALSE(u.valid);
    EXPECT_TRUE(u.pipe_disabled);
    EXPECT_NE(u.problems.find("argument 8 (user documents folder) is missing"), std::string::npos)
        << u.problems;

    args = layout.update_arguments();
    // The user name limit is 256 bytes: 257 is refused and 256 is accepted.
    args[10] = std::string(257, 'n');
    u = read_command_line(args);
    EXPECT_FALSE(u.valid);
    EXPECT_NE(u.problems.find("argument 10 (user name) is too long"), std::string::npos);
    args[10] = std::string(256, 'n');
    EXPECT_TRUE(read_command_line(args).valid);

    args = layout.update_arguments();
    // Six digits is above 65535 for any value.
    args[13] = "123456";
    EXPECT_FALSE(read_command_line(args).valid);

    // Path limits count bytes, the unit the buffers hold: 129 two-byte
    // characters and one more byte fit, one two-byte character more does not,
    // though 130 characters would fit a wide field.
    std::string wide;
    // 129 copies of the two-byte é make 258 bytes. Adding "x" gives 259, which is the limit;
    // adding another é gives 260, which is refused.
    for (int i = 0; i < 129; ++i)
        wide += "\xC3\xA9";
    args = layout.update_arguments();
    args[11] = wide + "x";
    EXPECT_TRUE(read_command_line(args).valid);
    args[11] = wide + "\xC3\xA9";
    u = read_command_line(args);
    EXPECT_FALSE(u.valid);
    EXPECT_NE(u.problems.find("argument 11 (temporary folder) is too long: 260 bytes, at most 259"),
              std::string::npos)
        << u.problems;
    // A user name of 128 two-byte characters is 256 bytes and fits; one more does not.
    args = layout.update_arguments();
    // substr(0, 256) is 128 whole é characters; substr(0, 258) is 129, which is over 256 bytes.
    args[10] = wide.substr(0, 256);
    EXPECT_TRUE(read_command_line(args).valid);
    args[10] = wide.substr(0, 258);
    EXPECT_FALSE(read_command_line(args).valid);
}

TEST(command_line, path_checks_follow_the_action) {
    game_layout layout;
    auto args = layout.update_arguments();
    // Index 9 is the uninstaller. A folder there fails the check that it is a file.
    args[9] = layout.app;  // the uninstaller must be a file
    auto u = read_command_line(args);
    EXPECT_FALSE(u.valid);
    EXPECT_NE(u.problems.find("uninstaller"), std::string::npos);

    args = layout.update_arguments();
    args[5] = layout.start_menu;  // exists, but has no downloads folder
    EXPECT_FALSE(read_command_line(args).valid);

    auto install = layout.install_arguments();
    // For install, index 4 goes unchecked, but index 3 (the package) must be a file.
    install[4] = layout.root / "not-there";  // the install action does not check the app folder
    EXPECT_TRUE(read_command_line(install).valid);
    install[3] = layout.app;  // but the package must be a file
    EXPECT_FALSE(read_command_line(install).valid);
    // The uninstall script is judged when it is read, with its own fatal message.
    auto uninstall = layout.install_arguments("uninstall");
    // For uninstall, the script path at index 3 is not checked here, while the folder at index 6
    // must exist.
    uninstall[3] = layout.root / "no-script";
    EXPECT_TRUE(read_command_line(uninstall).valid);
    uninstall[6] = layout.root / "not-there";  // the folders still must be there
    EXPECT_FALSE(read_command_line(uninstall).valid);

    // Nothing is checked for copy and create_shortcut.
    EXPECT_TRUE(read_command_line({"x", "copy", "/nowhere/pipe", "/nowhere", "ann"}).valid);
    // Empty strings are accepted for create_shortcut, and the first shortcut path is read from
    // index 2.
    u = read_command_line({"x", "create_shortcut", "/a", "/b", "", "", "/docs", "ann"});
    EXPECT_EQ(u.action, action_create_shortcut);
    EXPECT_EQ(u.shortcut_paths[0], "/a");
    EXPECT_FALSE(u.pipe_disabled);
}

TEST(command_line, fewer_than_two_arguments_leave_the_action_unset) {
    // A single element is only the program name, with no action word.
    auto u = read_command_line({"brennamor_updater"});
    EXPECT_EQ(u.action, action_none);
    EXPECT_FALSE(u.valid);
    EXPECT_FALSE(u.pipe_disabled);
}

}  // namespace
