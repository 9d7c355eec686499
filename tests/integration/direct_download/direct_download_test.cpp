// Update runs of the real binary against the reference update server (nginx on
// 127.0.0.1), driven through the launcher's protocol library.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "tests/support/launcher_run.h"
#include "tests/support/skip.h"
#include "tests/support/temp_folder.h"
#include "tests/support/text_lines.h"
#include "tools/launcher/launcher_protocol.h"
#include "tools/launcher/launcher_session.h"

namespace {

using launcher::event;
using launcher::launcher_session;
using read_result = launcher::launcher_session::read_result;
using test_support::count_of;
using test_support::read_file;

using test_support::random_bytes;
using test_support::run_command;

// Fixture shared by every test. Members are initialised in declaration order, so root exists
// before the folders are made, and game exists before its downloads subfolder. The package is
// random_bytes of 3 * 1024 * 1024 + 17 = 3145745 bytes, with 7 as the second argument. Its size
// just over 3 MiB matters later: it is larger than the 1 MiB tmpfs used by the full-disk tests.
struct update_run : testing::Test {
    test_support::temp_folder root;
    std::string release = root.make_folder("release");
    std::string server_state = root.make_folder("server");
    std::string game = root.make_folder("game");
    std::string downloads = root.make_folder("game/downloads");
    std::string documents = root.make_folder("documents");
    std::string uninstaller = root.make_file("game/uninstall.sh", "#!/bin/sh\n");
    std::string package = random_bytes(3 * 1024 * 1024 + 17, 7);
    std::string port;
    std::unique_ptr<launcher_session> session;

    // Puts the package at the path that the http= line written by serve points to, so a plain
    // serve() has a file to download.
    void SetUp() override { root.make_file("release/files/game-1.1.bpk", package); }
    // The session is dropped before the server stops. The stop uses the same state folder that
    // serve started the server with.
    void TearDown() override {
        session.reset();
        run_command(std::string(UPDATE_SERVER_SCRIPT) + " stop " + server_state);
    }

    // Every run starts from a release.conf with latest_version 1.1, maintenance off, and http and
    // torrent paths. The extra text is appended after these, so a test can add keys such as
    // rate_limit or answer. The script's output is the port, and an empty port fails the test.
    // ASSERT_FALSE in a void helper returns only from serve, not from the test.
    void serve(const std::string& extra = "") {
        std::ofstream(release + "/release.conf") << "latest_version=1.1\nmaintenance=no\nhttp=files/game-1.1.bpk\n"
                                                    "torrent=files/game-1.1.bpk.torrent\n"
                                                 << extra;
        port = run_command(std::string(UPDATE_SERVER_SCRIPT) + " start " + release + " " + server_state);
        ASSERT_FALSE(port.empty());
    }

    // serve must run first, because the server address passed to the updater is built from port.
    // The session listens under the name brennamor and starts the updater with the argument list
    // and HOME pointed at the temp root. It then waits up to 10000 for the updater to connect.
    // Each call replaces the previous session.
    void start(const std::string& version = "1.0", const std::string& updater = UPDATER_PATH) {
        session = std::make_unique<launcher_session>();
        std::string error;
        ASSERT_TRUE(session->listen("brennamor", error)) << error;
        ASSERT_TRUE(session->start_updater(updater,
                                           {"update", version, "http", game, root.path(), root.path(), documents,
                                            uninstaller, "ann", root.path(), "127.0.0.1:" + port, "6881"},
                                           error, {"HOME=" + root.path()}))
            << error;
        ASSERT_TRUE(session->accept(10000));
    }

    // Collects events until done matches, waiting 20000 by default. Tests whose step can take
    // longer pass a larger timeout.
    std::vector<event> read_until(const std::function<bool(const event&)>& done, int timeout_ms = 20000) {
        return test_support::read_events_until(*session, done, timeout_ms);
    }
    static std::function<bool(const event&)> state_is(std::uint8_t state) { return test_support::state_is(state); }
    static std::function<bool(const event&)> error_text(const std::string& text) { return test_support::error_text(text); }

    // Closing the pipe is how a run is ended politely. Returns -1 when no exit code arrives within
    // 10000.
    int finish() {
        session->close_pipe();
        const auto code = session->wait_exit(10000);
        return code ? *code : -1;
    }

    // The updater stores HTTP downloads under an http subfolder of the downloads folder, named
    // after the file in the URL.
    std::string downloaded() const { return read_file(downloads + "/http/game-1.1.bpk"); }
    std::string access_log() const { return read_file(server_state + "/access.log"); }
    std::string log() const { return read_file(documents + "/brennamor/brennamor_updater_ann.log"); }
};

// The first run reports the latest version, so it reaches state 14 and then goes quiet. The second
// run, with maintenance set, reaches state 22 and downloads nothing.
TEST_F(update_run, latest_version_and_maintenance_answers_wait_for_the_next_check) {
    serve();
    start("1.1");
    read_until(state_is(14));
    std::vector<std::uint8_t> body;
    EXPECT_EQ(session->read_packet(body, 500), read_result::timeout);  // nothing more until the next check
    EXPECT_EQ(finish(), 0);

    // serve starts a new server in the same state folder, so the first server is stopped before
    // it.
    run_command(std::string(UPDATE_SERVER_SCRIPT) + " stop " + server_state);
    serve("maintenance=yes\n");
    start("1.0");
    read_until(state_is(22));
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(downloaded(), "");
}

// The installer named by http.1.0 is served for version 1.0, which is the default version that
// start passes.
TEST_F(update_run, a_downloaded_installer_is_handed_to_the_launcher_by_its_path_in_quotes) {
    const std::string installer = random_bytes(200000, 13);
    root.make_file("release/files/setup.exe", installer);
    serve("http.1.0=files/setup.exe\n");
    start();
    // The packet as it travels: length, id 3, then the path in quotes as a counted UTF-16LE string.
    const std::string quoted = "\"" + downloads + "/http/setup.exe\"";
    // Starts with two placeholder length bytes, then the id, then the string's character count in
    // little-endian order. Each ASCII character then becomes two UTF-16LE bytes: the character
    // followed by 0.
    std::vector<std::uint8_t> expected = {0, 0, 3, static_cast<std::uint8_t>(quoted.size() & 0xFF),
                                          static_cast<std::uint8_t>(quoted.size() >> 8)};
    for (const char c : quoted)
        expected.insert(expected.end(), {static_cast<std::uint8_t>(c), 0});
    // The length counts everything after the two length bytes. For example, a 40-character path
    // gives 1 + 2 + 80 = 83, so the prefix is 83, 0.
    expected[0] = static_cast<std::uint8_t>((expected.size() - 2) & 0xFF);
    expected[1] = static_cast<std::uint8_t>((expected.size() - 2) >> 8);
    std::vector<std::uint8_t> packet;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Other packets, such as state and progress, are skipped for up to 20 s. read_packet returns
    // the body without its length, so the prefix is rebuilt from body.size() to compare whole
    // packets. A closed pipe fails at once.
    while (std::chrono::steady_clock::now() < deadline) {
        std::vector<std::uint8_t> body;
        const read_result r = session->read_packet(body, 1000);
        ASSERT_NE(r, read_result::closed);
        if (r == read_result::packet && !body.empty() && body[0] == launcher::msg_installer_ready) {
            packet = {static_cast<std::uint8_t>(body.size() & 0xFF), static_cast<std::uint8_t>(body.size() >> 8)};
            packet.insert(packet.end(), body.begin(), body.end());
            break;
        }
    }
    EXPECT_EQ(packet, expected);
    // After the installer is handed over, the run settles in state 13, and the file on disk
    // matches what was served.
    read_until(state_is(13));
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(read_file(downloads + "/http/setup.exe"), installer);
}

// The error event is expected just before the final state 1 event, so the second-to-last event is
// checked.
TEST_F(update_run, a_malformed_query_answer_fails_the_run) {
    serve("answer=sorry, malformed query here\n");
    start();
    const auto seen = read_until(state_is(1));
    ASSERT_GE(seen.size(), 2u);
    EXPECT_TRUE(error_text("malformed version request")(seen[seen.size() - 2]));
    EXPECT_EQ(finish(), 0);
}

// The cases are a wrong scheme, no file name, a path ending in "..", a port above 65535, and an
// extension other than .bpk. Each case restarts the server with its own answer.
TEST_F(update_run, unusable_urls_and_extensions_fail_with_the_answer_in_the_error) {
    const std::pair<std::string, std::string> cases[] = {
        {"ftp://127.0.0.1/files/game.bpk", "Invalid url ftp://127.0.0.1/files/game.bpk"},
        {"http://127.0.0.1/files/", "Invalid url http://127.0.0.1/files/"},
        {"http://127.0.0.1/files/..", "Invalid url http://127.0.0.1/files/.."},
        {"http://127.0.0.1:99999/files/game.bpk", "Invalid url http://127.0.0.1:99999/files/game.bpk"},
        {"http://127.0.0.1/files/game.zip",
         "invalid file extension on version response (http://127.0.0.1/files/game.zip)"},
    };
    for (const auto& [answer, message] : cases) {
        run_command(std::string(UPDATE_SERVER_SCRIPT) + " stop " + server_state);
        serve("answer=" + answer + "\n");
        start();
        const auto seen = read_until(state_is(1));
        ASSERT_GE(seen.size(), 2u);
        EXPECT_TRUE(error_text(message)(seen[seen.size() - 2])) << seen[seen.size() - 2].text;
        EXPECT_EQ(finish(), 0);
    }
    // Nothing was fetched or created for any of them.
    struct stat info {};
    // stat failing shows that the http download folder was never created by any of the cases.
    EXPECT_NE(::stat((downloads + "/http").c_str(), &info), 0);
    EXPECT_EQ(access_log().find("/files/"), std::string::npos);
}

// The server limits the rate, so the download lasts long enough for unread messages to pile up.
// The log file is polled for up to 30 s for completion.
TEST_F(update_run, a_launcher_that_never_reads_does_not_hold_up_the_download) {
    serve("rate_limit=1m\n");
    start();
    // Not one message is read: the socket's buffer fills and the updater queues.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (log().find("on downloading complete") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(log().find("on downloading complete"), std::string::npos);
    EXPECT_EQ(downloaded(), package);
    // What waits for the launcher stays small: far below the cap at which the pipe is dropped.
    const std::string status = read_file("/proc/" + std::to_string(session->updater_pid()) + "/status");
    const auto peak = status.find("VmHWM:");
    ASSERT_NE(peak, std::string::npos);
    EXPECT_LT(std::stoul(status.substr(peak + 6)), 64u * 1024u) << status.substr(peak, 40);
    EXPECT_EQ(log().find("does not read its pipe"), std::string::npos);
    EXPECT_EQ(finish(), 0);
}

// State 9 must appear, and at least one progress event must report the full package size as its
// total.
TEST_F(update_run, a_download_runs_to_its_end_with_progress_and_the_resume_record) {
    serve();
    start();
    const auto seen = read_until(state_is(12));
    int progress = 0;
    bool downloading = false;
    for (const event& e : seen) {
        if (e.id == launcher::msg_state && e.state == 9)
            downloading = true;
        if (e.id == launcher::msg_progress && e.total == package.size())
            ++progress;
    }
    EXPECT_TRUE(downloading);
    EXPECT_GE(progress, 1);
    EXPECT_EQ(downloaded(), package);
    // The resume record holds the total size as 8 little-endian bytes, read from byte 7 down to
    // byte 0. For this package the bytes are 11 00 30 00 00 00 00 00, which gives 0x300011 =
    // 3145745.
    const std::string record = read_file(downloads + "/http/game-1.1.bpk.fastresume");
    ASSERT_EQ(record.size(), 8u);
    std::uint64_t total = 0;
    for (int i = 7; i >= 0; --i)
        total = (total << 8) | static_cast<unsigned char>(record[static_cast<std::size_t>(i)]);
    EXPECT_EQ(total, package.size());
    EXPECT_EQ(finish(), 0);

    // The finished file is recognised without fetching it again.
    const std::string before = access_log();
    // Each line of the access log is one request. The second run may add exactly one line, and
    // none of the new text after the old end may request a file under /files/.
    const auto requests_before = std::count(before.begin(), before.end(), '\n');
    start();
    read_until(state_is(12));
    EXPECT_EQ(finish(), 0);
    const std::string after = access_log();
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), requests_before + 1);
    EXPECT_EQ(after.find("/files/", before.size()), std::string::npos);
}

// The updater is killed once more than 600 KiB have arrived. The rate limit keeps that point well
// before the end of the file.
TEST_F(update_run, a_killed_download_resumes_with_a_range_request_to_an_identical_file) {
    serve("rate_limit=1m\n");
    start();
    read_until([](const event& e) { return e.id == launcher::msg_progress && e.done > 600 * 1024; });
    ::kill(session->updater_pid(), SIGKILL);
    session->wait_exit(10000);
    const std::string partial = downloaded();
    // A partial file must remain, strictly between empty and complete, for the next run to resume
    // from.
    ASSERT_GT(partial.size(), 0u);
    ASSERT_LT(partial.size(), package.size());

    start();
    read_until(state_is(12), 30000);
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(downloaded(), package);
    // A 206 status in the log shows that the second run asked for a byte range instead of the
    // whole file.
    EXPECT_NE(access_log().find("\" 206 "), std::string::npos) << access_log();
}

TEST_F(update_run, a_missing_file_is_retried_every_five_seconds_with_its_error) {
    // This first serve only finds a free port. The server is then restarted on that same port,
    // passed as a fourth argument, with an answer that contains it.
    serve("answer=http://127.0.0.1:PORT/files/missing.bpk\n");
    // The answer needs the server's port, known only now.
    run_command(std::string(UPDATE_SERVER_SCRIPT) + " stop " + server_state);
    std::ofstream(release + "/release.conf")
        << "latest_version=1.1\nanswer=http://127.0.0.1:" + port + "/files/missing.bpk\n";
    // The script must report the port it was asked for, or the answer would point at nothing.
    ASSERT_EQ(run_command(std::string(UPDATE_SERVER_SCRIPT) + " start " + release + " " + server_state + " " + port),
              port);
    start();
    const std::string text = "direct download error: 9932 (bad HTTP response), http error code 404";
    // After the first 404, the updater enters state 10 and then reports the same error again
    // within 12 s. At least 4500 ms must pass, allowing some slack below the 5 s retry interval.
    const auto first = std::chrono::steady_clock::now();
    read_until(error_text(text));
    read_until(state_is(10));
    read_until(error_text(text), 12000);
    const auto waited = std::chrono::steady_clock::now() - first;
    EXPECT_GE(waited, std::chrono::milliseconds(4500));
    EXPECT_EQ(finish(), 0);
}

// The rate limit keeps the download in state 9 long enough for the abort to arrive mid-transfer.
TEST_F(update_run, abort_during_the_download_ends_in_state_15) {
    serve("rate_limit=500k\n");
    start();
    read_until(state_is(9));
    ASSERT_TRUE(session->send(launcher::encode_command(launcher::msg_abort)));
    read_until(state_is(15));
    EXPECT_EQ(session->wait_exit(10000), 0);
}

// The pipe is closed as soon as any bytes are reported. The updater must then exit normally and
// log that it reached state 15.
TEST_F(update_run, a_launcher_that_vanishes_mid_download_ends_the_run_without_a_signal) {
    serve("rate_limit=500k\n");
    start();
    read_until([](const event& e) { return e.id == launcher::msg_progress && e.done > 0; });
    session->close_pipe();
    EXPECT_EQ(session->wait_exit(10000), 0);  // 141 would be a death by SIGPIPE
    EXPECT_NE(log().find("in updater::error_code, m_state=15"), std::string::npos);
}

// The shell echoes the launcher's own exit status after it ends. The launcher must therefore pass
// on the updater's exit code 0, and print states 4, 9 and 12 along with full progress.
TEST_F(update_run, the_console_launcher_shows_the_run_and_returns_the_updaters_exit_code) {
    serve();
    const std::string command = std::string(LAUNCHER_PATH) + " --plain --updater " + UPDATER_PATH +
                                " -- update 1.0 http " + game + " " + root.path() + " " + root.path() + " " +
                                documents + " " + uninstaller + " ann " + root.path() + " 127.0.0.1:" + port +
                                " 6881; echo \"exit $?\"";
    const std::string output = run_command("HOME=" + root.path() + " sh -c '" + command + "' 2>&1");
    EXPECT_NE(output.find("state: checking version (4)\n"), std::string::npos) << output;
    EXPECT_NE(output.find("state: downloading (9)\n"), std::string::npos) << output;
    EXPECT_NE(output.find("progress 100.0%"), std::string::npos) << output;
    EXPECT_NE(output.find("state: download complete (12)\n"), std::string::npos) << output;
    EXPECT_NE(output.find("updater exit code 0\nexit 0"), std::string::npos) << output;
    EXPECT_EQ(downloaded(), package);
}

// exec replaces the shell with the launcher, so the spawned pid and its process group belong to
// the launcher. Output goes to a file that is polled for up to 20 s until downloading starts.
TEST_F(update_run, ctrl_c_at_the_console_launcher_aborts_the_updater_through_the_pipe) {
    serve("rate_limit=200k\n");
    const std::string output_path = root / "launcher.out";
    const std::string command = "exec " + std::string(LAUNCHER_PATH) + " --plain --updater " + UPDATER_PATH +
                                " -- update 1.0 http " + game + " " + root.path() + " " + root.path() + " " +
                                documents + " " + uninstaller + " ann " + root.path() + " 127.0.0.1:" + port +
                                " 6881 > " + output_path + " 2>&1";
    std::string error;
    // The launcher leads a process group, as a shell's foreground job does.
    const pid_t launcher_pid = launcher::spawn_process({"/bin/sh", "-c", command}, {"HOME=" + root.path()}, true, error);
    ASSERT_GT(launcher_pid, 0) << error;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (read_file(output_path).find("state: downloading (9)") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(read_file(output_path).find("state: downloading (9)"), std::string::npos) << read_file(output_path);
    // What the terminal does on Ctrl-C: SIGINT to the whole foreground group.
    ASSERT_EQ(::kill(-launcher_pid, SIGINT), 0);
    int status = 0;
    // The launcher must exit by itself with status 0 after passing the abort to the updater. It
    // must not die from the SIGINT.
    ASSERT_EQ(::waitpid(launcher_pid, &status, 0), launcher_pid);
    const std::string output = read_file(output_path);
    EXPECT_NE(output.find("state: aborted (15)"), std::string::npos) << output;
    EXPECT_NE(output.find("updater exit code 0\n"), std::string::npos) << output;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
}

// The downloads folder becomes a 1 MiB tmpfs in a private mount namespace: a real ENOSPC.
bool start_on_a_full_disk(update_run& run) {
    // The wrapper passes the downloads path as $0 to the inner shell, and the updater path and its
    // arguments as "$@". Mounting a 1 MiB tmpfs over the downloads folder works only inside the
    // new user and mount namespace that unshare -rm creates. A probe run of unshare decides
    // whether the test can run at all. When it cannot, the function returns false without starting
    // anything.
    const std::string wrapper = run.root.make_file(
        "small-disk.sh", "#!/bin/sh\nexec unshare -rm sh -c 'mount -t tmpfs -o size=1m tmpfs \"$0\" && exec \"$@\"' \"" +
                             run.downloads + "\" \"" + std::string(UPDATER_PATH) + "\" \"$@\"\n");
    ::chmod(wrapper.c_str(), 0755);
    if (std::system("unshare -rm true 2>/dev/null") != 0)
        return false;
    run.start("1.0", wrapper);
    return true;
}

// The 3 MiB package cannot fit in 1 MiB, so the updater reports error type 1 for the
// downloads/http folder before any progress above zero.
TEST_F(update_run, a_full_disk_asks_and_both_answers_work) {
    serve();
    if (!start_on_a_full_disk(*this))
        SKIP_OR_FAIL_UNDER_CI() << "user and mount namespaces are not available here";
    auto seen = read_until([](const event& e) { return e.id == launcher::msg_not_enough_disk_space; });
    EXPECT_EQ(seen.back().disk.error_type, 1);
    // Asked once the answer's size is known, before any of the body was written.
    EXPECT_FALSE(std::any_of(seen.begin(), seen.end(),
                             [](const event& e) { return e.id == launcher::msg_progress && e.done > 0; }));
    EXPECT_EQ(launcher::to_utf8(seen.back().disk.path), downloads + "/http");
    read_until([](const event& e) { return e.id == launcher::msg_question; });
    const auto answered = std::chrono::steady_clock::now();
    ASSERT_TRUE(session->send(launcher::encode_command(launcher::msg_answer_yes)));
    // The disk is as full as before: the next try waits for the 5 s retry
    // instead of meeting the full disk again at once, again and again.
    seen = read_until(state_is(9));
    const auto waited = std::chrono::steady_clock::now() - answered;
    EXPECT_GE(waited, std::chrono::milliseconds(4500));
    EXPECT_LT(waited, std::chrono::seconds(8));
    // The second question is answered no, which ends the run in state 1. The log must then show
    // two download starts and the note that free space has not grown.
    read_until([](const event& e) { return e.id == launcher::msg_question; });
    ASSERT_TRUE(session->send(launcher::encode_command(launcher::msg_answer_no)));
    read_until(state_is(1));
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(count_of(log(), "start direct download"), 2u);
    EXPECT_NE(log().find("free space has not grown"), std::string::npos);
}

// After the abort, no packet arrives within 1 s while the question is still open. Only the yes
// answer lets the run end in state 15.
TEST_F(update_run, abort_during_the_disk_full_question_ends_on_the_answer_without_spinning) {
    serve();
    if (!start_on_a_full_disk(*this))
        SKIP_OR_FAIL_UNDER_CI() << "user and mount namespaces are not available here";
    read_until([](const event& e) { return e.id == launcher::msg_question; });
    ASSERT_TRUE(session->send(launcher::encode_command(launcher::msg_abort)));
    // The updater waits quietly for the answer.
    std::vector<std::uint8_t> body;
    EXPECT_EQ(session->read_packet(body, 1000), read_result::timeout);
    ASSERT_TRUE(session->send(launcher::encode_command(launcher::msg_answer_yes)));
    read_until(state_is(15));
    EXPECT_EQ(session->wait_exit(10000), 0);
    // Fewer than 200 log lines, no "retry later", and a single download start show that the abort
    // was handled once and did not loop.
    const std::string text = log();
    EXPECT_EQ(count_of(text, "retry later"), 0u);
    EXPECT_EQ(count_of(text, "end aborting"), 1u);
    EXPECT_LT(count_of(text, "\n"), 200u);
    EXPECT_EQ(count_of(text, "start direct download"), 1u);
}

// Closing the pipe while the question is open ends the run in state 15 without retrying, and the
// log stays short.
TEST_F(update_run, a_launcher_that_leaves_during_the_disk_full_question_ends_the_run) {
    serve();
    if (!start_on_a_full_disk(*this))
        SKIP_OR_FAIL_UNDER_CI() << "user and mount namespaces are not available here";
    read_until([](const event& e) { return e.id == launcher::msg_question; });
    session->close_pipe();
    EXPECT_EQ(session->wait_exit(10000), 0);
    const std::string text = log();
    EXPECT_NE(text.find("in updater::error_code, m_state=15"), std::string::npos);
    EXPECT_EQ(count_of(text, "retry later"), 0u);
    EXPECT_LT(count_of(text, "\n"), 200u);
}

}  // namespace
