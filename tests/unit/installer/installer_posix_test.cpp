// Install runs whose scripts run sh command lines (cmd with its retries, the
// folder table's values in shell commands, the order of commands and files),
// and the POSIX side of extraction: links, the umask and file size limits.

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

#include "installer_fixture.h"

namespace installer_testing {

namespace {

using test_support::read_file;

}  // namespace

// Each check line is a cmd that looks for a file in app and appends either the word or no-word to
// a log in tmp. The log therefore records which extracts had already happened when each command
// ran.
TEST_F(installer_test, script_lines_run_between_the_files_they_come_before) {
    root.make_file("content/data/a.txt", "first file");
    root.make_file("content/data/b.txt", "second");
    const std::string log = tmp + "/log";
    // The C++ escapes yield script text such as cmd( "test -f \"{app}/a.txt\" && echo a-before >>
    // \"{tmp}/log\" || ..." ). Each backslash-quote puts a quote inside the script's quoted
    // argument.
    const auto check = [&](const char* file, const char* word) {
        return "cmd( \"test -f \\\"{app}/" + std::string(file) + "\\\" && echo " + word + " >> \\\"{tmp}/log\\\"" +
               " || echo no-" + word + " >> \\\"{tmp}/log\\\"\" )";
    };
    const std::string script = lines({
        check("a.txt", "a-before"),
        "extract( \"data\\\\a.txt\", \"{app}\\\\a.txt\" )",
        check("a.txt", "a-after"),
        check("b.txt", "b-before"),
        "extract( \"data\\\\b.txt\", \"{app}\\\\b.txt\" )",
        check("b.txt", "b-after"),
    });
    ASSERT_EQ(install(script), installation_success) << all_errors();
    // no-a-before followed by a-after shows that each file reaches disk only when its own extract
    // line is reached.
    EXPECT_EQ(read_file(log), "no-a-before\na-after\nno-b-before\nb-after\n");
    EXPECT_EQ(read_file(app + "/a.txt"), "first file");
    EXPECT_EQ(read_file(app + "/b.txt"), "second");
    // Besides the script's extracts, an info is expected for install_package.bsc. Destinations are
    // logged with {app} unexpanded.
    EXPECT_TRUE(has_info("extract: install_package.bsc"));
    EXPECT_TRUE(has_info("extract: {app}\\a.txt"));
}

TEST_F(installer_test, a_failing_command_is_run_again_while_the_host_says_retry) {
    const std::string command = "cmd( \"echo run >> \\\"{tmp}/runs\\\"; exit 3\" )";
    std::vector<unsigned> codes;
    // Answers retry only on its first call. The command runs twice, the second refusal ends the
    // install, and the next cmd never runs.
    const error_callback yes_then_no = [&](unsigned code) {
        codes.push_back(code);
        return codes.size() == 1;
    };
    EXPECT_EQ(install(lines({command, "cmd( \"echo never >> \\\"{tmp}/runs\\\"\" )"}), yes_then_no),
              installation_error_install_to_extraction);
    EXPECT_EQ(read_file(tmp + "/runs"), "run\nrun\n");
    EXPECT_EQ(codes, (std::vector<unsigned>{5, 5}));
    const std::string expanded = "echo run >> \"" + tmp + "/runs\"; exit 3";
    // The error shows the command with {tmp} expanded and exit status 3. The info line keeps the
    // script's unexpanded form.
    EXPECT_TRUE(has_error("error running command \"" + expanded + "\", error code: 3")) << all_errors();
    EXPECT_TRUE(has_info("cmd: echo run >> \"{tmp}/runs\"; exit 3"));

    errors.clear();
    // The shell kills itself with signal 9, and the expected code is 137, which is 128 plus the
    // signal number.
    EXPECT_EQ(install(lines({"cmd( \"true\" )", "cmd( \"kill -9 $$\" )"})), installation_error_install_to_extraction);
    EXPECT_TRUE(has_error("error running command \"kill -9 $$\", error code: 137")) << all_errors();
}

TEST_F(installer_test, a_game_folder_with_shell_characters_installs_and_reaches_the_shell_intact) {
    // The folder name holds &, double quotes, $, backquotes and a backslash, all special to sh.
    // app.txt must still end up holding the exact path.
    app = root.make_folder("game & \"quoted\" $HOME `id` back\\slash");
    root.make_file("content/bin/game.dat", "new game");
    const std::string script = lines({
        "extract( \"bin\\\\game.dat\", \"{tmp}\\\\game.dat\" )",
        "start_transaction( \"t\" )",
        "move_transacted( \"t\", \"{tmp}\\\\game.dat\", \"{app}\\\\game.dat\" )",
        "commit_transaction( \"t\" )",
        "assert( \"{app}\\\\game.dat\", 8, " + crc_hex("new game") + " )",
        "cmd( \"printf %s \\\"{app}\\\" > \\\"{tmp}/app.txt\\\"\" )",
        "cmd( \"printf %s \\\"{username}|{whatever}\\\" > \\\"{tmp}/names.txt\\\"\" )",
    });
    ASSERT_EQ(install(script), installation_success) << all_errors();
    EXPECT_EQ(read_file(app + "/game.dat"), "new game");
    EXPECT_EQ(read_file(tmp + "/app.txt"), app);
    // {username} becomes the folder table's "tester" entry and {whatever} becomes updater_path,
    // joined here by the literal bar.
    EXPECT_EQ(read_file(tmp + "/names.txt"), "tester|" + updater_path);
}

TEST_F(installer_test, calculate_folder_size_counts_every_file_below_the_folder_in_kib) {
    root.make_file("app/a.bin", std::string(1000, 'a'));
    root.make_file("app/sub/b.bin", std::string(2048, 'b'));
    root.make_file("app/sub/deeper/c.bin", std::string(5000, 'c'));
    // Files a link leads to are not the folder's.
    root.make_file("outside/huge.bin", std::string(100000, 'h'));
    std::filesystem::create_symlink(root / "outside", app + "/link");
    // The tag is replaced by a number before sh runs, so echo writes that number into size.txt.
    ASSERT_EQ(install(lines({"cmd( \"echo <calculate_folder_size {app}> > \\\"{tmp}/size.txt\\\"\" )"})),
              installation_success)
        << all_errors();
    // 1000 + 2048 + 5000 bytes is 7.86 KiB, which is written as 7, so whole KiB are rounded down.
    // Following the link would have added about 97 more.
    EXPECT_EQ(read_file(tmp + "/size.txt"), "7\n");  // 8048 bytes

    errors.clear();
    // Any other angle-bracket tag fails the command, even one that is ordinary shell redirection,
    // and only the listed message is logged.
    EXPECT_EQ(install(lines({"cmd( \"cat <{tmp}/size.txt>\" )"})), installation_error_install_to_extraction);
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "unknown tag in command (only <calculate_folder_size PATH> is known): cat <{tmp}/size.txt>"}));
}

TEST_F(installer_test, script_errors_end_the_run_with_20) {
    // The empty middle line is an unknown command with empty text, and the run stops there, so the
    // touch after it never happens.
    EXPECT_EQ(install("cmd( \"true\" )\r\n\r\ncmd( \"touch \\\"{tmp}/after\\\"\" )\r\n"),
              installation_error_install_to_extraction);
    EXPECT_TRUE(has_error("unknown command: "));
    EXPECT_FALSE(std::filesystem::exists(tmp + "/after"));

    errors.clear();
    EXPECT_EQ(install(lines({"copy( \"a\", \"b\" )"})), installation_error_install_to_extraction);
    EXPECT_TRUE(has_error("unknown command: copy( \"a\", \"b\" )"));

    // A CR LF at the very end makes no blank last line; nor does its absence matter.
    EXPECT_EQ(install("cmd( \"true\" )\r\n"), installation_success);
    EXPECT_EQ(install("cmd( \"true\" )"), installation_success);

    // An extract with no file left to offer.
    root.make_file("content/a.txt", "a");
    errors.clear();
    const std::string package = make_package(lines({"extract( \"a.txt\", \"{tmp}\\\\a\" )"}));
    const std::string script = lines({"extract( \"a.txt\", \"{tmp}\\\\a\" )", "extract( \"a.txt\", \"{tmp}\\\\b\" )"});
    // The file list offers a.txt once while the script extracts it twice, so the second extract
    // finds nothing left and fails. The first package, with a single extract, succeeds.
    EXPECT_EQ(install_package(make_package(script, {"a.txt"})),
              installation_error_install_to_extraction);
    EXPECT_EQ(install_package(package), installation_success);

    // Arguments longer than their limit are refused, not cut.
    errors.clear();
    // The path is 306 characters, "{tmp}/" plus 300, against a limit of 259. The error quotes the
    // unexpanded path.
    const std::string long_path = "{tmp}/" + std::string(300, 'n');
    EXPECT_EQ(install(lines({"assert( \"" + long_path + "\", 0, 0 )"})), installation_error_install_to_extraction);
    EXPECT_EQ(errors, (std::vector<std::string>{"path too long (at most 259 characters): " + long_path}));
}

TEST_F(installer_test, text_after_a_commands_closing_parenthesis_fails_the_line_and_nothing_after_it_runs) {
    root.make_file("content/a.txt", "a");
    root.make_file("app/old.dll", "old");
    const std::string mark = "cmd( \"touch \\\"{app}/after\\\"\" )";
    const std::vector<std::vector<std::string>> rows = {
        // Saved with bare LF line ends, the script is one line: not even its first command runs.
        {"cmd( \"touch \\\"{app}/first\\\"\" )\n" + mark},
        // The quote before {app} ends the argument; the rest is no " )".
        {"cmd( \"rm -f \"{app}/old.dll\"\" )", mark},
        {"cmd( \"true\" ) and more", mark},
        {"cmd( \"true\"", mark},
        {"assert( \"{app}/old.dll\", 3, " + crc_hex("old") + " ) x", mark},
        {"patch( \"bspatch\", \"{app}/old.dll\", \"{app}/p\", \"{app}/n\" )x", mark},
        // Only an rbspatch takes a delta share.
        {"patch( \"bspatch\", \"{app}/old.dll\", \"{app}/p\", \"{app}/n\", 0.5 )", mark},
        {"patch( \"rbspatch\", \"{app}/old.dll\", \"{app}/p\", \"{app}/n\", 0.5 ) x", mark},
        {"start_transaction( \"t\" ) x", mark},
        {"start_transaction( \"t\" )", "move_transacted( \"t\", \"{app}/old.dll\", \"{app}/new.dll\" ) x", mark},
        {"start_transaction( \"t\" )", "commit_transaction( \"t\" ) x", mark},
        {"extract( \"a.txt\", \"{app}/a.txt\" ) x", mark},
        {"extract( \"a.txt\" )x", mark},
    };
    // For every row the install must fail with an error starting "malformed command". first, after
    // and new.dll must not exist, and old.dll must keep its text, so neither the bad line nor any
    // later line takes effect.
    for (const std::vector<std::string>& row : rows) {
        const std::string script = lines(row);
        errors.clear();
        EXPECT_NE(install_package(make_package(script, {"a.txt"})), installation_success) << script;
        EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                                [](const std::string& e) { return e.rfind("malformed command", 0) == 0; }))
            << script << all_errors();
        EXPECT_FALSE(std::filesystem::exists(app + "/first")) << script;
        EXPECT_FALSE(std::filesystem::exists(app + "/after")) << script;
        EXPECT_FALSE(std::filesystem::exists(app + "/new.dll")) << script;
        EXPECT_EQ(read_file(app + "/old.dll"), "old") << script;
    }
    // The same lines well ended run.
    ASSERT_EQ(install_package(make_package(lines({"cmd( \"true\" )", "extract( \"a.txt\", \"{app}/a.txt\" )", mark}),
                                           {"a.txt"})),
              installation_success)
        << all_errors();
    EXPECT_TRUE(std::filesystem::exists(app + "/after"));
}

TEST_F(installer_test, an_extract_refuses_a_link_at_its_destination_and_a_new_file_gets_0644_less_the_umask) {
    root.make_file("content/a.txt", "new");
    const std::string outside = root.make_file("outside.txt", "someone else's");
    // The destination is a link to a file outside app. Even with a callback that always answers
    // retry, the install must fail and leave that file untouched.
    std::filesystem::create_symlink(outside, app + "/a.txt");
    const std::string script = lines({"extract( \"a.txt\", \"{app}/a.txt\" )"});
    EXPECT_EQ(install(script, [](unsigned) { return true; }), installation_error_extraction);
    EXPECT_TRUE(has_error("cannot open file " + app +
                          "/a.txt: it is a symbolic link, and files are never written through one"))
        << all_errors();
    EXPECT_EQ(read_file(outside), "someone else's");

    std::filesystem::remove(app + "/a.txt");
    // umask 027 turns 0644 into 0640. The old mask is restored before any assertion can end the
    // test early.
    const mode_t previous = ::umask(027);
    const package_install_error_code result = install(script);
    ::umask(previous);
    ASSERT_EQ(result, installation_success) << all_errors();
    EXPECT_EQ(std::filesystem::status(app + "/a.txt").permissions() & std::filesystem::perms::mask,
              std::filesystem::perms(0640));
}

TEST_F(installer_test, a_refused_write_is_asked_about_once_and_logged_with_its_reason) {
    root.make_file("content/a.txt", std::string(100000, 'a'));
    // A file size limit makes every write past 4 KiB fail (EFBIG), as a full disk would.
    struct rlimit previous {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    struct rlimit small = previous;
    small.rlim_cur = 4096;
    // Ignoring SIGXFSZ keeps the process alive when a write passes the limit, so the write fails
    // with EFBIG instead.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::vector<unsigned> codes;
    const package_install_error_code result = install(lines({"extract( \"a.txt\", \"{app}/a.txt\" )"}),
                                                      [&](unsigned code) {
                                                          codes.push_back(code);
                                                          return false;
                                                      });
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(result, installation_error_extraction);
    // The size preset (0) and the write (1), each once: the reader does not ask again.
    EXPECT_EQ(codes, (std::vector<unsigned>{0, 1}));
    // The message carries the system's text for EFBIG after the file path.
    EXPECT_TRUE(has_error("cannot write to file " + app + "/a.txt: File too large")) << all_errors();
}

}  // namespace installer_testing
