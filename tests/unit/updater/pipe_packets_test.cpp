// Packets built by the updater's own senders, read off a real socket and
// compared with bytes written out from the protocol's tables.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "tests/unit/updater/updater_fixture.h"
#include "tools/launcher/launcher_session.h"
#include "updater/format_size.h"
#include "updater/io_loop.h"

namespace {

using namespace brennamor_updater;
using bytes = std::vector<std::uint8_t>;

// Fixture whose updater link talks to a launcher_session on the test's side of a real socket.
// Listen must come before open and accept, and SetUp stops at the first failed step. args[2] is
// replaced so the updater's own arguments name the pipe the link opens.
struct pipe_packets : testing::Test {
    test_support::game_layout layout;
    launcher::launcher_session session;
    std::unique_ptr<updater> u;

    void SetUp() override {
        std::string error;
        ASSERT_TRUE(session.listen("brennamor", error)) << error;
        auto args = layout.update_arguments();
        args[2] = session.pipe_name();
        u = test_support::make_updater(args);
        boost::system::error_code ec;
        u->link().open(session.pipe_name(), ec);
        ASSERT_FALSE(ec) << ec.message();
        ASSERT_TRUE(session.accept(5000));
    }

    // A short read records a failure but still returns count bytes, with zeros past what arrived,
    // so the comparisons that follow still run.
    bytes read(std::size_t count) {
        bytes out(count);
        EXPECT_EQ(session.read_exactly(out.data(), count, 5000), launcher::launcher_session::read_result::packet);
        return out;
    }

    // Runs the loop's handlers until done holds (at most 5 s).
    template <typename Done>
    void run_until(Done done) {
        // The 20 ms slices let done be checked again even when no handler is ready, and the
        // deadline keeps a stuck loop from hanging the test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            u->io().run_one_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(done());
    }

    // Nothing more than expected was sent.
    void expect_nothing_more() {
        // Any byte arriving within 50 ms gives a result other than timeout and fails the test.
        std::uint8_t extra;
        EXPECT_EQ(session.read_exactly(&extra, 1, 50), launcher::launcher_session::read_result::timeout);
    }
};

TEST_F(pipe_packets, progress_state_and_installer_path) {
    // The expected bytes show every packet opening with a two-byte little-endian length that
    // counts the id byte: 0x21 is 33, the id plus four 8-byte little-endian fields.
    u->link().progress() = {0x0102030405060708ull, 0x10, 0, ~0ull};
    EXPECT_TRUE(u->link().send_progress_message());
    EXPECT_EQ(read(35), (bytes{0x21, 0x00, 0x01,                                   //
                               0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,     // done
                               0x10, 0, 0, 0, 0, 0, 0, 0,                          // total
                               0, 0, 0, 0, 0, 0, 0, 0,                             // rate
                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));  // time left unknown

    // Only the first and third calls change the state, so exactly two 4-byte packets follow.
    u->set_state(state_checking_version);
    u->set_state(state_checking_version);  // unchanged: nothing sent
    u->set_state(state_restarting);
    EXPECT_EQ(read(8), (bytes{0x02, 0x00, 0x02, 0x04, 0x02, 0x00, 0x02, 0x17}));

    // The path goes out as a two-byte count of 16-bit units followed by the units in little-endian
    // order. Its five characters take 10 bytes, and the two-byte UTF-8 é becomes the single unit
    // 0x00E9.
    EXPECT_TRUE(u->link().send_installer_ready_message("\"C:\xC3\xA9\""));
    EXPECT_EQ(read(2 + 1 + 2 + 10), (bytes{0x0D, 0x00, 0x03, 0x05, 0x00, '"', 0, 'C', 0, ':', 0, 0xE9, 0, '"', 0}));
    expect_nothing_more();
}

TEST_F(pipe_packets, disk_space_port_and_seeding_records) {
    // The record holds the path as a unit count and 16-bit units, then the size as eight
    // little-endian bytes, then one byte for the type.
    u->link().set_disk_space({"/g", 0x0000000100000002ull, error_direct_download});
    EXPECT_TRUE(u->link().send_not_enough_disk_space_message());
    const bytes record = {0x02, 0x00, '/', 0x00, 'g', 0x00, 0x02, 0, 0, 0, 0x01, 0, 0, 0, 0x01};
    bytes expected = {0x10, 0x00, 0x04};
    expected.insert(expected.end(), record.begin(), record.end());
    EXPECT_EQ(read(expected.size()), expected);

    // The same record is sent under a different id, so only byte 2 of the expected packet changes.
    EXPECT_TRUE(u->link().send_port_is_busy_message());
    expected[2] = 0x13;
    EXPECT_EQ(read(expected.size()), expected);
    EXPECT_TRUE(u->link().send_port_is_ok_message());
    expected[2] = 0x14;
    EXPECT_EQ(read(expected.size()), expected);

    EXPECT_TRUE(u->link().send_seeding_info_message(5, 0x01020304, 0xA0B0C0D0));
    EXPECT_EQ(read(16), (bytes{0x0E, 0x00, 0x17, 0xFF, 5, 0, 0, 0, 0x04, 0x03, 0x02, 0x01, 0xD0, 0xC0, 0xB0, 0xA0}));
    expect_nothing_more();
}

TEST_F(pipe_packets, file_errors_fill_the_record_with_their_type) {
    // The length is taken from the header because the path's length depends on where the test
    // layout was created. The record names the download's directory rather than the file.
    u->download().downloaded_path = layout.downloads + "/patch.bpk";
    EXPECT_TRUE(u->link().send_cannot_set_file_size_message());
    EXPECT_EQ(u->link().disk_space().path, layout.downloads);
    EXPECT_EQ(u->link().disk_space().type, error_file_size);
    bytes head = read(3);
    const std::size_t length = head[0] | (head[1] << 8);
    EXPECT_EQ(head[2], 0x04);
    bytes body = read(length - 1);
    EXPECT_EQ(body.back(), error_file_size);
    EXPECT_GT(u->link().disk_space().size, 0u);
}

TEST_F(pipe_packets, texts_and_messages_without_payload) {
    // Narrow texts carry a one-byte byte count. The seven package info kinds use consecutive ids
    // starting at 6.
    EXPECT_TRUE(u->link().send_error_message("bad"));
    EXPECT_EQ(read(7), (bytes{0x05, 0x00, 0x05, 0x03, 'b', 'a', 'd'}));
    for (std::uint32_t info = 0; info < 7; ++info) {
        EXPECT_TRUE(u->link().send_package_info_message(info, "f"));
        EXPECT_EQ(read(5), (bytes{0x03, 0x00, static_cast<std::uint8_t>(6 + info), 0x01, 'f'}));
    }
    // A 255-byte text is the longest a narrow string carries.
    const std::string long_text(300, 'x');
    // The 300-byte text is cut to 255 bytes. The length 0x0101 is 257: one id byte, one count byte
    // and 255 bytes of text.
    EXPECT_TRUE(u->link().send_error_message(long_text.c_str()));
    bytes head = read(4);
    EXPECT_EQ(head, (bytes{0x01, 0x01, 0x05, 0xFF}));
    read(255);
    // Texts are cut between characters, never inside one: 254 bytes, then a
    // two-byte character that would end at 256.
    const std::string accented = std::string(254, 'a') + "\xC3\xA9\xC3\xA9";
    // The text is 258 bytes long. Keeping 255 would split the first é, so the cut falls at 254,
    // and the length becomes 0x0100, which is 256.
    EXPECT_TRUE(u->link().send_error_message(accented.c_str()));
    EXPECT_EQ(read(4), (bytes{0x00, 0x01, 0x05, 0xFE}));
    read(254);
    // An error text of 250 bytes at most, cut the same way.
    std::string euros;
    for (int i = 0; i < 100; ++i)
        euros += "\xE2\x82\xAC";  // three bytes each: 249 is a boundary, 250 is not
    // Passing through report_error's format gives the same cut as send_error_message. The last
    // byte read is 0xAC, the final byte of a euro sign, so no character was split.
    u->link().report_error("x%s", euros.c_str());
    head = read(4);
    EXPECT_EQ(head[3], 247u);  // "x" and 82 whole characters
    const bytes text = read(247);
    EXPECT_EQ(text.back(), 0xAC);

    // Each message without a payload is three bytes, a length of 1 and the id, so seven of them
    // make 21.
    EXPECT_TRUE(u->link().send_cannot_open_file_message());
    EXPECT_TRUE(u->link().send_cannot_close_file_message());
    EXPECT_TRUE(u->link().send_cannot_move_file_message());
    EXPECT_TRUE(u->link().send_cannot_run_shell_command_message());
    EXPECT_TRUE(u->link().send_cannot_verify_hash_message());
    EXPECT_TRUE(u->link().send_package_hash_mismatch_message());
    EXPECT_TRUE(u->link().send_ask_to_restart_message());
    EXPECT_EQ(read(21), (bytes{0x01, 0, 0x0E, 0x01, 0, 0x0F, 0x01, 0, 0x10, 0x01, 0, 0x11, 0x01, 0, 0x15, 0x01, 0, 0x16,
                               0x01, 0, 0x18}));
    expect_nothing_more();
}

// The callback must not run inside ask_question. It runs only once the loop has read the answer
// packet.
TEST_F(pipe_packets, a_question_returns_at_once_and_its_answer_continues_from_the_loop) {
    int answers = 0;
    bool last = false;
    u->link().ask_question([&](bool yes) { ++answers, last = yes; });
    EXPECT_TRUE(u->link().question_open());
    EXPECT_EQ(answers, 0);
    EXPECT_EQ(read(3), (bytes{0x01, 0x00, 0x0D}));

    // Timers keep running while the question is open.
    bool timer_ran = false;
    // If the open question held the loop, this timer would never fire.
    u->version_timer().arm(std::chrono::milliseconds(1), [&](const boost::system::error_code&) { timer_ran = true; });
    run_until([&] { return timer_ran; });
    EXPECT_EQ(answers, 0);

    ASSERT_TRUE(session.send({0x01, 0x00, 0x1B}));  // yes
    run_until([&] { return answers != 0; });
    EXPECT_EQ(answers, 1);
    EXPECT_TRUE(last);
    EXPECT_FALSE(u->link().question_open());

    // A second answer without a question changes nothing.
    ASSERT_TRUE(session.send({0x01, 0x00, 0x1C}));
    u->link().ask_question([&](bool yes) { ++answers, last = yes; });
    read(3);
    run_until([&] { return answers == 2; });
    EXPECT_FALSE(last);
}

TEST_F(pipe_packets, an_abort_during_the_disk_full_question_ends_the_run_on_the_answer_without_spinning) {
    // Both aborts are only recorded while the question is open, and fewer than 10 handlers run
    // before the loop goes idle. The run ends only when the answer arrives, and the callback is
    // then skipped.
    u->assume_state(state_not_enough_disk_space);
    bool answered = false;
    u->link().ask_question([&](bool) { answered = true; });
    read(3);
    ASSERT_TRUE(session.send({0x01, 0x00, 0x1A}));  // abort
    ASSERT_TRUE(session.send({0x01, 0x00, 0x1A}));  // and again
    // The stops are recorded; nothing runs on its own until the answer.
    std::size_t handlers = 0;
    while (handlers < 1000 && u->io().run_one_for(std::chrono::milliseconds(200)) != 0)
        ++handlers;
    EXPECT_LT(handlers, 10u);
    EXPECT_EQ(u->state(), state_not_enough_disk_space);
    EXPECT_EQ(u->target_state(), state_aborted);
    ASSERT_TRUE(session.send({0x01, 0x00, 0x1B}));  // yes, too late
    run_until([&] { return u->state() == state_aborted; });
    EXPECT_FALSE(answered);
    EXPECT_FALSE(u->link().connected());
}

TEST_F(pipe_packets, a_restart_during_the_question_asks_the_server_again_after_the_answer) {
    u->assume_state(state_not_enough_disk_space);
    bool answered = false;
    u->link().ask_question([&](bool) { answered = true; });
    // The restart is held back while the question is open. After the answer, the run goes back to
    // checking the version without calling the callback.
    u->restart_downloading();
    EXPECT_EQ(u->state(), state_not_enough_disk_space);
    ASSERT_TRUE(session.send({0x01, 0x00, 0x1C}));
    run_until([&] { return u->state() == state_checking_version; });
    EXPECT_FALSE(answered);
    // Cancels the HTTP work that the version check started, so none of it is left running after
    // the test.
    u->http().cancel();
}

// Asks from a separate thread as soon as it is built. done is atomic because the test thread polls
// it, and result is read only after the join. The destructor joins the thread because destroying a
// joinable std::thread, as on an early return from a failed ASSERT, calls std::terminate.
struct worker_question {
    std::atomic<bool> done{false};
    bool result = true;
    std::thread thread;
    worker_question(updater& u, question_kind kind) : thread([this, &u, kind] {
        result = u.link().ask_from_worker(kind);
        done = true;
    }) {}
    ~worker_question() {
        if (thread.joinable())
            thread.join();
    }
};

TEST_F(pipe_packets, a_worker_thread_gets_yes_no_and_no_when_the_launcher_leaves) {
    {
        worker_question ask(*u, question_kind::cannot_move_file);
        run_until([&] { return u->link().question_open(); });
        // The problem message goes out first, then the question, as two 3-byte packets.
        EXPECT_EQ(read(6), (bytes{0x01, 0x00, 0x10, 0x01, 0x00, 0x0D}));  // the problem, then the question
        EXPECT_FALSE(ask.done);
        ASSERT_TRUE(session.send({0x01, 0x00, 0x1B}));
        run_until([&] { return ask.done.load(); });
        ask.thread.join();
        EXPECT_TRUE(ask.result);
    }
    {
        // A file-size problem is reported with its disk space record, so the record's length is
        // read from the header before the question packet that follows.
        worker_question ask(*u, question_kind::cannot_set_file_size);
        run_until([&] { return u->link().question_open(); });
        const bytes head = read(3);
        EXPECT_EQ(head[2], 0x04);
        bytes record = read(head[0] - 1u);
        EXPECT_EQ(record.back(), error_file_size);
        EXPECT_EQ(read(3), (bytes{0x01, 0x00, 0x0D}));
        ASSERT_TRUE(session.send({0x01, 0x00, 0x1C}));
        run_until([&] { return ask.done.load(); });
        ask.thread.join();
        EXPECT_FALSE(ask.result);
    }
    {
        // In the installing state, losing the launcher both answers the worker no and cancels the
        // installation.
        u->assume_state(state_installing);
        worker_question ask(*u, question_kind::cannot_open_file);
        run_until([&] { return u->link().question_open(); });
        session.close_pipe();
        run_until([&] { return ask.done.load(); });
        ask.thread.join();
        EXPECT_FALSE(ask.result);
        EXPECT_EQ(u->installation().cancelled(), true);
    }
}

TEST_F(pipe_packets, an_abort_answers_the_worker_no_and_asks_the_installation_to_stop) {
    // set_running marks the installation as under way, so the abort has something to stop. The
    // state stays state_installing after the abort.
    u->assume_state(state_installing);
    u->installation().set_running(true);
    worker_question ask(*u, question_kind::cannot_run_shell_command);
    run_until([&] { return u->link().question_open(); });
    // A restart leaves the installation and its question alone.
    u->restart_downloading();
    EXPECT_TRUE(u->link().question_open());
    ASSERT_TRUE(session.send({0x01, 0x00, 0x1A}));
    run_until([&] { return ask.done.load(); });
    ask.thread.join();
    EXPECT_FALSE(ask.result);
    EXPECT_EQ(u->installation().cancelled(), true);
    EXPECT_EQ(u->state(), state_installing);

    // Asked on the loop's own thread it cannot wait for the loop: no, at once.
    bool asked_on_loop = true;
    bool returned = false;
    // Waiting on the loop's own thread would block the very loop that must deliver the answer, so
    // ask_from_worker returns false there without waiting.
    boost::asio::post(u->io(), [&] {
        asked_on_loop = u->link().ask_from_worker(question_kind::cannot_open_file);
        returned = true;
    });
    run_until([&] { return returned; });
    EXPECT_FALSE(asked_on_loop);

    // A question asked once the run stops is answered no without reaching the launcher.
    worker_question late(*u, question_kind::cannot_close_file);
    run_until([&] { return late.done.load(); });
    late.thread.join();
    EXPECT_FALSE(late.result);
    EXPECT_FALSE(u->link().question_open());
}

TEST_F(pipe_packets, a_worker_question_to_a_loop_that_has_stopped_is_answered_no) {
    // With the loop stopped, the question posted for it would never run, so ask_from_worker gives
    // no. restart readies the loop again before the test ends.
    u->io().stop();
    EXPECT_FALSE(u->link().ask_from_worker(question_kind::cannot_move_file));  // from this thread: the loop's is none
    u->io().restart();
    expect_nothing_more();
}

// Destroying the io_context destroys the unrun handler and the last answer_promise with it. wait
// then returns a no with ask_locally false instead of blocking forever.
TEST(worker_answer, a_question_destroyed_unrun_with_its_loop_is_answered_no) {
    auto answer = std::make_shared<worker_answer>();
    {
        boost::asio::io_context io;
        boost::asio::post(io, [reply = std::make_shared<answer_promise>(answer)] { reply->fulfil({true, false, {}}); });
    }
    const worker_reply reply = answer->wait();
    EXPECT_FALSE(reply.yes);
    EXPECT_FALSE(reply.ask_locally);
}

TEST_F(pipe_packets, launcher_commands_reach_their_members) {
    boost::system::error_code ec;
    // The limit arrives as eight little-endian bytes for 2^33 and is clamped to 2^31 − 1. The port
    // bytes 0x39 0x30 are 0x3039, which is 12345.
    ASSERT_TRUE(session.send({0x09, 0x00, 0x1D, 0, 0, 0, 0, 0x02, 0, 0, 0}));  // 2^33: clamped
    ASSERT_TRUE(session.send({0x03, 0x00, 0x20, 0x39, 0x30}));                 // port 12345
    ASSERT_TRUE(session.send({0x01, 0x00, 0x1A}));                             // abort
    u->assume_state(state_failed);
    // The three commands are queued before the loop runs, so run_io_loop handles them in order.
    // The abort closes the link, and the loop then runs out of work and returns.
    run_io_loop(u->io(), ec);
    EXPECT_EQ(u->options().upload_limit, 2147483647u);
    EXPECT_EQ(u->options().port, 12345);
    EXPECT_EQ(u->state(), state_aborted);
    EXPECT_FALSE(u->link().connected());
    // The abort reported its end before closing.
    EXPECT_EQ(read(4), (bytes{0x02, 0x00, 0x02, 0x0F}));
}

// Values below 1024 stay in bytes. A unit gets one decimal below 100 and none from 100 up. Digits
// are truncated, not rounded: 102399 / 1024 is 99.999 and shows as 99.9, and 2^30 − 1 stays at
// 1023 MB.
TEST(format_size, matches_the_units_and_rounding_of_the_disk_space_question) {
    EXPECT_EQ(format_size(0), "0 bytes");
    EXPECT_EQ(format_size(1023), "1023 bytes");
    EXPECT_EQ(format_size(1536), "1.5 KB");
    EXPECT_EQ(format_size(102399), "99.9 KB");
    EXPECT_EQ(format_size(102400), "100 KB");
    EXPECT_EQ(format_size(1048576), "1.0 MB");
    EXPECT_EQ(format_size(104857599), "99.9 MB");
    EXPECT_EQ(format_size(104857600), "100 MB");
    EXPECT_EQ(format_size(3ull << 30), "3.0 GB");
    EXPECT_EQ(format_size((1ull << 30) * 5 / 2), "2.5 GB");
    EXPECT_EQ(format_size((1ull << 30) - 1), "1023 MB");
}

// Each add takes a byte count and a time in seconds. The jump to 9.0 leaves every earlier sample
// more than 5 s older, so the rate falls to 0.
TEST(speed_samples, rate_over_the_last_five_seconds) {
    speed_samples samples;
    EXPECT_EQ(samples.rate(), 0u);
    samples.add(1000, 1.0);
    EXPECT_EQ(samples.rate(), 0u);
    // The oldest slot is the ring's tail and is not counted: the newest is alone
    // in the window and spans no time.
    samples.add(1000, 2.0);
    EXPECT_EQ(samples.rate(), 0u);
    samples.add(3000, 3.0);
    EXPECT_EQ(samples.rate(), 4000u);  // (3000 + 1000) over 1 s
    samples.add(500, 9.0);             // the rest is more than five seconds older
    EXPECT_EQ(samples.rate(), 0u);

    // The newest of the 200 samples is at 49.75 s, so those from 44.75 s onward fall in the
    // window: 21 samples of 100 bytes, and 2100 / 5 gives 420.
    speed_samples full;
    for (int i = 0; i < 200; ++i)
        full.add(100, i * 0.25);
    // 21 samples lie within 5 s of the newest: 2100 bytes over 5 s.
    EXPECT_EQ(full.rate(), 420u);
}

}  // namespace

namespace {

using namespace brennamor_updater;

// Runs the updater with disable_pipe and stdin on /dev/null, so questions cannot reach a terminal.
// TearDown restores the saved descriptor only if dup succeeded.
struct without_launcher : testing::Test {
    test_support::game_layout layout;
    std::unique_ptr<updater> u;
    int saved_stdin = -1;
    void SetUp() override {
        // Nobody may be asked on the terminal the tests happen to run in: its
        // input is /dev/null for the test, so "no terminal" is what is tested.
        saved_stdin = ::dup(STDIN_FILENO);
        const int null_input = ::open("/dev/null", O_RDONLY);
        ASSERT_GE(null_input, 0);
        ::dup2(null_input, STDIN_FILENO);
        ::close(null_input);
        auto args = layout.install_arguments();
        args.push_back("disable_pipe");
        u = test_support::make_updater(args);
        ASSERT_TRUE(u->options().valid) << u->options().problems;
    }
    void TearDown() override {
        if (saved_stdin >= 0) {
            ::dup2(saved_stdin, STDIN_FILENO);
            ::close(saved_stdin);
        }
    }
};

// Without a terminal, the answer comes from BRENNAMOR_UPDATER_PROMPT_ANSWER. When it is unset, the
// result is a cancel, which gives false.
TEST_F(without_launcher, questions_take_the_fixed_answer_or_cancel) {
    ::unsetenv("BRENNAMOR_UPDATER_PROMPT_ANSWER");
    EXPECT_FALSE(u->link().send_cannot_open_file_message());  // no terminal in a test run: Cancel
    ::setenv("BRENNAMOR_UPDATER_PROMPT_ANSWER", "retry", 1);
    EXPECT_TRUE(u->link().send_cannot_move_file_message());
    EXPECT_TRUE(u->link().send_not_enough_disk_space_message());
    ::setenv("BRENNAMOR_UPDATER_PROMPT_ANSWER", "cancel", 1);
    EXPECT_FALSE(u->link().send_cannot_run_shell_command_message());
    ::unsetenv("BRENNAMOR_UPDATER_PROMPT_ANSWER");
    // Messages without a choice report success.
    EXPECT_TRUE(u->link().send_error_message("shown, not sent"));
    EXPECT_TRUE(u->link().send_package_hash_mismatch_message());
    // Nobody can answer a question: no, at once.
    int answers = 0;
    // The callback runs before ask_question returns. Adding 10 for yes and 1 for no shows that it
    // ran once, with no.
    u->link().ask_question([&](bool yes) { answers += yes ? 10 : 1; });
    EXPECT_EQ(answers, 1);
    EXPECT_FALSE(u->link().question_open());
}

TEST_F(without_launcher, a_worker_asks_the_local_box_on_its_own_thread) {
    ::setenv("BRENNAMOR_UPDATER_PROMPT_ANSWER", "retry", 1);
    // The loop only hands the box over; it is shown by the worker.
    const auto ask = [this](question_kind kind) {
        // The loop may have stopped after running out of work, so it is restarted. The work guard
        // keeps run_one_for waiting for the worker's posted question instead of returning at once,
        // and the guard ends when the lambda returns.
        std::atomic<bool> done{false};
        bool result = false;
        std::thread worker([&] {
            result = u->link().ask_from_worker(kind);
            done = true;
        });
        // Without a pipe the loop has no work of its own until the question is posted.
        u->io().restart();
        auto guard = boost::asio::make_work_guard(u->io());
        while (!done)
            u->io().run_one_for(std::chrono::milliseconds(20));
        worker.join();
        return result;
    };
    EXPECT_TRUE(ask(question_kind::cannot_move_file));
    ::setenv("BRENNAMOR_UPDATER_PROMPT_ANSWER", "cancel", 1);
    EXPECT_FALSE(ask(question_kind::cannot_write_to_file));
    ::unsetenv("BRENNAMOR_UPDATER_PROMPT_ANSWER");
}

// The package named by the install arguments is kept, and the restart is refused.
TEST_F(without_launcher, a_package_named_on_the_command_line_is_never_deleted_for_a_restart) {
    ASSERT_TRUE(std::filesystem::exists(layout.package));
    EXPECT_FALSE(u->link().send_ask_to_restart_message());
    EXPECT_TRUE(std::filesystem::exists(layout.package));
}

// A package from an update run is deleted and start runs again. The next restart in the same run
// is refused and keeps its file. http().cancel stops the version check that the restart began.
TEST_F(without_launcher, an_update_restarts_with_a_fresh_download_once_a_run) {
    auto args = layout.update_arguments();
    args.push_back("disable_pipe");
    u = test_support::make_updater(args);
    ASSERT_TRUE(u->options().valid) << u->options().problems;
    u->options().package_path = layout.package;
    EXPECT_TRUE(u->link().send_ask_to_restart_message());
    EXPECT_FALSE(std::filesystem::exists(layout.package));
    // start ran again: the version check is under way.
    EXPECT_EQ(u->state(), state_checking_version);

    const std::string second = layout.root.make_file("again.bpk", "!bpk");
    u->options().package_path = second;
    EXPECT_FALSE(u->link().send_ask_to_restart_message());
    EXPECT_TRUE(std::filesystem::exists(second));
    u->http().cancel();
}

}  // namespace
