// The real binary against a launcher on a real socket.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"
#include "tools/launcher/launcher_protocol.h"
#include "tools/launcher/launcher_session.h"

namespace {

using launcher::launcher_session;
using read_result = launcher::launcher_session::read_result;

// home is declared first so that documents can be made from it; the session lives as long as the
// fixture.
struct piped_run : testing::Test {
    test_support::temp_folder home;
    std::string documents = home.make_folder("Documents");
    launcher_session session;

    // Listens under the game name, starts the updater with HOME and XDG_DOCUMENTS_DIR in the test
    // folder, then waits up to 10 s for it to connect.
    void start(const std::vector<std::string>& arguments, const std::string& updater = UPDATER_PATH) {
        std::string error;
        ASSERT_TRUE(session.listen("brennamor", error)) << error;
        ASSERT_TRUE(session.start_updater(updater, arguments, error,
                                          {"HOME=" + home.path(), "XDG_DOCUMENTS_DIR=" + documents}))
            << error;
        ASSERT_TRUE(session.accept(10000));
    }

    // An updater alone in its folder: its copy action finds no launcher beside
    // it, fails at once and then waits for the launcher to close.
    void start_waiting_run() {
        const std::string lone = home.make_folder("lone") + "/brennamor_updater";
        std::filesystem::copy_file(UPDATER_PATH, lone);
        // The copy gets the documents folder and user tester, with no disable_pipe, so the updater
        // talks to the session.
        start({"copy", documents, "tester"}, lone);
    }

    // A failed read is recorded as a failure, and the body comes back empty.
    std::vector<std::uint8_t> next_packet() {
        std::vector<std::uint8_t> body;
        EXPECT_EQ(session.read_packet(body, 10000), read_result::packet);
        return body;
    }

    std::string log() const { return test_support::read_file(documents + "/brennamor/brennamor_updater_tester.log"); }
};

TEST_F(piped_run, bad_paths_send_invalid_arguments_then_state_3_and_a_close_ends_with_0) {
    start({"update", "1.0", "http", home / "missing", home.path(), home.path(), documents, home / "uninstall", "tester",
           home.path(), "127.0.0.1", "6881"});
    // 21 bytes, 2 + 1 + 1 + 17, the last 17 being the text "Invalid arguments".
    std::uint8_t error_packet[2 + 1 + 1 + 17];
    ASSERT_EQ(session.read_exactly(error_packet, sizeof error_packet, 10000), read_result::packet);
    const std::string expected_error = std::string("\x13\x00\x05\x11", 4) + "Invalid arguments";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(error_packet), sizeof error_packet), expected_error);
    std::uint8_t state_packet[4];
    // The four-byte state packet must follow right after it.
    ASSERT_EQ(session.read_exactly(state_packet, 4, 10000), read_result::packet);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(state_packet), 4), std::string("\x02\x00\x02\x03", 4));

    session.close_pipe();
    EXPECT_EQ(session.wait_exit(10000), 0);
}

TEST_F(piped_run, closing_the_launchers_end_aborts_the_run_and_exits_with_0) {
    start_waiting_run();
    // Reading the first packet makes sure the updater is connected and running before the pipe is
    // closed.
    const auto state = launcher::decode(next_packet().data(), 0);
    (void)state;
    session.close_pipe();
    EXPECT_EQ(session.wait_exit(10000), 0);
    const std::string text = log();
    EXPECT_NE(text.find("on pipe disconnected"), std::string::npos);
    EXPECT_NE(text.find("end aborting"), std::string::npos);
    EXPECT_NE(text.find("in updater::error_code, m_state=15"), std::string::npos);
}

TEST_F(piped_run, abort_message_ends_the_run_in_state_15) {
    start_waiting_run();
    ASSERT_TRUE(session.send(launcher::encode_command(launcher::msg_abort)));
    bool saw_aborted = false;
    std::vector<std::uint8_t> body;
    // Reads until anything other than a packet comes back, a close or a 10 s timeout, and checks
    // that each body decodes.
    while (session.read_packet(body, 10000) == read_result::packet) {
        const auto e = launcher::decode(body.data(), body.size());
        ASSERT_TRUE(e.has_value());
        if (e->id == launcher::msg_state && e->state == 15)
            saw_aborted = true;
    }
    EXPECT_TRUE(saw_aborted);
    EXPECT_EQ(session.wait_exit(10000), 0);
}

TEST_F(piped_run, an_oversized_length_field_drops_the_pipe_without_a_crash) {
    start_waiting_run();
    // 0xFF 0xFF gives a length of 65535, as the log below reports, and the updater drops the pipe
    // rather than read that much.
    ASSERT_TRUE(session.send({0xFF, 0xFF, 26}));
    std::vector<std::uint8_t> body;
    read_result r;
    // Drains whatever arrives before the close.
    while ((r = session.read_packet(body, 10000)) == read_result::packet) {
    }
    // The loop must end on a close, not a timeout.
    EXPECT_EQ(r, read_result::closed);
    EXPECT_EQ(session.wait_exit(10000), 0);
    EXPECT_NE(log().find("pipe packet too long: 65535 bytes"), std::string::npos);
}

TEST_F(piped_run, short_payloads_are_ignored_and_the_run_goes_on) {
    start_waiting_run();
    // Each of the next three packets is too short for its message and must be skipped without
    // ending the run.
    ASSERT_TRUE(session.send({0x03, 0x00, 29, 0x01, 0x02}));  // upload limit needs 8 bytes
    ASSERT_TRUE(session.send({0x01, 0x00, 32}));              // port needs 2 bytes
    ASSERT_TRUE(session.send({0x00, 0x00}));                  // no id at all
    // The abort sent afterwards still ends the run, which shows the run went on after the short
    // packets.
    ASSERT_TRUE(session.send(launcher::encode_command(launcher::msg_abort)));
    std::vector<std::uint8_t> body;
    while (session.read_packet(body, 10000) == read_result::packet) {
    }
    EXPECT_EQ(session.wait_exit(10000), 0);
    const std::string text = log();
    EXPECT_NE(text.find("pipe message 29 ignored: its payload is too short"), std::string::npos);
    EXPECT_NE(text.find("pipe message 32 ignored: its payload is too short"), std::string::npos);
    EXPECT_NE(text.find("in updater::error_code, m_state=15"), std::string::npos);
}

TEST_F(piped_run, a_launcher_that_vanishes_mid_message_does_not_kill_the_updater) {
    start_waiting_run();
    ASSERT_TRUE(session.send({0x09, 0x00, 29}));  // a promised body that never comes
    // The pipe closes while the updater is still waiting for that body, and it must still exit
    // with 0.
    session.close_pipe();
    EXPECT_EQ(session.wait_exit(10000), 0);
}

}  // namespace
