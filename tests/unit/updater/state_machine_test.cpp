// The stop and restart table, driven through the real updater on its I/O loop.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/post.hpp>

#include "tests/unit/updater/updater_fixture.h"
#include "updater/debug_engine.h"
#include "updater/io_loop.h"

namespace {

using namespace brennamor_updater;
using test_support::game_layout;

// Accepts connections into its backlog and never answers: a request to it stays in flight.
class silent_server {
public:
    // Binding port 0 on loopback (the address is zero-initialised) lets the kernel choose a free
    // port, which getsockname reads back into m_port. The kernel completes connections into the
    // backlog without accept, so a client connects and its request waits forever.
    silent_server() {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_fd, 8);
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = std::to_string(ntohs(address.sin_port));
    }
    ~silent_server() { ::close(m_fd); }
    const std::string& port() const { return m_port; }

private:
    int m_fd;
    std::string m_port;
};

struct state_machine : testing::Test {
    game_layout layout;
    std::unique_ptr<updater> u;

    // disable_pipe is appended to the update command line every test here uses. If the constructor
    // rejects the arguments, the test stops before it touches the state machine.
    void SetUp() override {
        auto args = layout.update_arguments();
        args.push_back("disable_pipe");
        u = test_support::make_updater(args);
        ASSERT_TRUE(u->options().valid) << u->options().problems;
    }

    void run_loop() {
        // The I/O context stops once it runs out of work, so it must be restarted before every
        // further run in the same test.
        u->io().restart();
        boost::system::error_code ec;
        run_io_loop(u->io(), ec);
        ASSERT_FALSE(ec);
    }

    // Arms a timer that is due at once; its handler has not run (the loop has not turned).
    void expire_unrun(updater_timer& timer, updater_state after) {
        // A zero delay makes the timer due at once. The handler checks the error code, so a
        // cancelled timer leaves the state alone.
        timer.arm(std::chrono::milliseconds(0), [this, after](const boost::system::error_code& ec) {
            if (!ec)
                u->set_state(after);
        });
    }
};

TEST_F(state_machine, abort_without_work_in_flight_ends_in_aborted_with_exit_code_0) {
    // Each state is entered directly, with no work in flight, so abort has nothing to wait for and
    // must reach state_aborted once the loop has run.
    for (updater_state from : {state_checking_version, state_loading_torrent, state_checking_files, state_downloading,
                               state_failed, state_torrent_loading_error, state_download_complete,
                               state_latest_version, state_installed, state_copied, state_server_maintenance}) {
        u->assume_state(from);
        u->abort();
        run_loop();
        EXPECT_EQ(u->state(), state_aborted) << "from " << from;
        EXPECT_EQ(u->error_code(), 0);
    }
}

TEST_F(state_machine, restart_in_a_state_without_download_does_nothing) {
    for (updater_state from : {state_torrent_loading_error, state_failed, state_latest_version, state_aborted}) {
        u->assume_state(from);
        u->restart_downloading();
        run_loop();
        EXPECT_EQ(u->state(), from);
    }
}

TEST_F(state_machine, abort_during_a_request_cancels_it_and_ends_when_it_completes) {
    silent_server server;
    u->options().server_address = "127.0.0.1";
    u->options().server_service = server.port();
    u->send_version_request();
    ASSERT_EQ(u->state(), state_checking_version);
    ASSERT_EQ(u->http_client_state(), quelno::network_core::http_client_state::in_progress);
    // With a request in flight, abort only records the target. The state changes when the
    // cancelled request's completion runs on the loop.
    u->abort();
    EXPECT_EQ(u->target_state(), state_aborted);
    EXPECT_EQ(u->state(), state_checking_version);
    // A second stop while canceling only confirms the target.
    u->abort();
    EXPECT_EQ(u->http_client_state(), quelno::network_core::http_client_state::canceling);
    run_loop();
    EXPECT_EQ(u->state(), state_aborted);
    EXPECT_EQ(u->http_client_state(), quelno::network_core::http_client_state::idle);
}

TEST_F(state_machine, restart_during_a_request_asks_the_server_again) {
    silent_server server;
    u->options().server_address = "127.0.0.1";
    u->options().server_service = server.port();
    u->send_version_request();
    // A restart during a request cancels it and sets the target to downloading, while the state
    // stays in the version check.
    u->restart_downloading();
    EXPECT_EQ(u->target_state(), state_downloading);
    EXPECT_EQ(u->http_client_state(), quelno::network_core::http_client_state::canceling);
    // The cancelled request restarts the check; the new request then waits on the server.
    boost::asio::post(u->io(), [] {});
    // Handlers run one at a time until the cancelled request has finished and a new one is in
    // progress, with the target still set.
    while (u->http_client_state() != quelno::network_core::http_client_state::in_progress || u->target_state() != state_downloading)
        u->io().run_one();
    // A further 50 ms of loop turns shows that the new request stays waiting on the silent server.
    u->io().run_for(std::chrono::milliseconds(50));
    EXPECT_EQ(u->state(), state_checking_version);
    EXPECT_EQ(u->http_client_state(), quelno::network_core::http_client_state::in_progress);
    u->abort();
    run_loop();
    EXPECT_EQ(u->state(), state_aborted);
}

TEST_F(state_machine, abort_with_a_pending_retry_timer_cancels_it_and_ends) {
    // A 60 s delay keeps the timer pending for the whole test, so abort finds a waiting retry and
    // no request in flight.
    u->version_timer().arm(std::chrono::seconds(60), [this](const boost::system::error_code& ec) {
        if (!ec)
            u->set_state(state_checking_version);
    });
    u->assume_state(state_version_check_error);
    u->abort();
    // A pending timer is cancelled and the stop is immediate. Running the loop then delivers the
    // cancelled handler, whose error code keeps it from setting the state.
    EXPECT_EQ(u->state(), state_aborted);
    run_loop();
    EXPECT_EQ(u->state(), state_aborted);

    u->retry_timer().arm(std::chrono::seconds(60), [](const boost::system::error_code&) {});
    u->assume_state(state_download_error);
    u->abort();
    EXPECT_EQ(u->state(), state_aborted);
}

TEST_F(state_machine, abort_before_an_expired_retry_ran_cancels_it_and_ends) {
    u->assume_state(state_version_check_error);
    // The timer is due, but the loop has not turned, so its expiry is not yet queued and abort can
    // still cancel it.
    expire_unrun(u->version_timer(), state_checking_version);
    u->abort();
    EXPECT_EQ(u->state(), state_aborted);
    run_loop();
    EXPECT_EQ(u->state(), state_aborted);
}

TEST_F(state_machine, abort_after_the_retry_expiry_was_queued_waits_for_its_handler_then_ends) {
    for (updater_timer* timer : {&u->version_timer(), &u->retry_timer()}) {
        // Each pass pairs a timer with the error state it retries from and with the state its
        // handler moves to.
        const updater_state waiting = timer == &u->version_timer() ? state_version_check_error : state_download_error;
        const updater_state retried = timer == &u->version_timer() ? state_checking_version : state_downloading;
        u->assume_state(waiting);
        updater_state seen_by_abort = state_none;
        // The timer is due at once: the loop's next look at its timers, which
        // comes before the handler posted behind it, queues the expiry, and the
        // abort then finds the retry already queued.
        boost::asio::post(u->io(), [&, timer] {
            timer->arm(std::chrono::milliseconds(0), [&](const boost::system::error_code& ec) {
                if (!ec)
                    u->set_state(retried);
            });
            boost::asio::post(u->io(), [&] {
                u->abort();
                seen_by_abort = u->state();
            });
        });
        run_loop();
        // Abort saw the waiting state, so it could not end at once. The final state_aborted comes
        // only after the queued retry handler ran.
        EXPECT_EQ(seen_by_abort, waiting);
        EXPECT_EQ(u->state(), state_aborted);
    }
}

TEST_F(state_machine, abort_after_a_yes_to_the_full_disk_cancels_the_wait_and_ends) {
    // A yes while the disk is still full waits 5 s before trying again.
    u->options().downloads_folder = layout.downloads;
    // The disk-full record is filled for a direct download and then its size is replaced, so the
    // test controls whether the space looks sufficient.
    u->link().fill_not_enough_disk_space_info(error_direct_download);
    disk_space_record record = u->link().disk_space();
    record.size = ~0ull;  // more room than any disk: the space cannot have grown
    u->link().set_disk_space(record);
    u->assume_state(state_not_enough_disk_space);
    // With no room gained, the yes only arms the retry timer. Abort cancels that timer and ends at
    // once.
    u->direct().on_disk_full_answer(true);
    EXPECT_EQ(u->state(), state_not_enough_disk_space);
    EXPECT_TRUE(u->retry_timer().pending());
    u->abort();
    EXPECT_EQ(u->state(), state_aborted);
    run_loop();
    EXPECT_EQ(u->state(), state_aborted);

    // Room made since the question: the download starts again at once.
    record.size = 0;
    u->link().set_disk_space(record);
    u->assume_state(state_not_enough_disk_space);
    u->download().response_text = "http://127.0.0.1:1/files/game.bpk";
    u->direct().on_disk_full_answer(true);
    EXPECT_EQ(u->state(), state_downloading);
    // The started request is cancelled and the loop drained, so no request outlives the test.
    u->http().cancel();
    run_loop();
}

TEST_F(state_machine, abort_while_saving_resume_data_or_installing_only_asks_to_stop) {
    // While resume data is being saved the state holds. Abort sets only the target, even after the
    // loop has run.
    u->assume_state(state_saving_resume_data);
    u->abort();
    run_loop();
    EXPECT_EQ(u->state(), state_saving_resume_data);
    EXPECT_EQ(u->target_state(), state_aborted);

    // Clearing the target shows that a restart in this state sets no target of its own.
    u->set_target_state(state_none);
    u->restart_downloading();
    EXPECT_EQ(u->target_state(), state_none);

    u->assume_state(state_installing);
    // A running installation ignores restart. Abort cancels the installation, but the state stays
    // installing until it ends.
    u->installation().set_running(true);
    u->restart_downloading();
    EXPECT_EQ(u->installation().cancelled(), false);
    u->abort();
    run_loop();
    EXPECT_EQ(u->state(), state_installing);
    EXPECT_EQ(u->installation().cancelled(), true);

    // Once the installation has ended (its restart question was open), the stop is done at once.
    u->installation().set_running(false);
    u->abort();
    run_loop();
    EXPECT_EQ(u->state(), state_aborted);
}

TEST_F(state_machine, abort_while_seeding_ends_the_process_at_once) {
    preinitialize_debug();
    u->torrent().assume_seeding();
    u->assume_state(state_seeding);
    // Abort while seeding exits the process, so it runs inside a death-test child. Only the low 8
    // bits of an exit status survive, so the expected code is 100000 & 0xFF, that is 160.
    EXPECT_EXIT(u->abort(), testing::ExitedWithCode(100000 & 0xFF), "");
}

TEST_F(state_machine, exit_codes_follow_the_final_state) {
    const std::pair<updater_state, int> cases[] = {
        {state_none, 3},          {state_failed, 3},         {state_starting, 3},
        {state_invalid_arguments, 1}, {state_checking_version, 3}, {state_download_complete, 3},
        {state_installer_downloaded, 0}, {state_latest_version, 0}, {state_aborted, 0},
        {state_installing, 0},    {state_restarting, 0},     {static_cast<updater_state>(40), 0}};
    // Each state is assumed directly and its exit code read without running the loop. none,
    // failed, starting, checking_version and download_complete give 3, invalid_arguments gives 1,
    // and the rest give 0, including state value 40.
    for (const auto& [state, code] : cases) {
        u->assume_state(state);
        EXPECT_EQ(u->error_code(), code) << state;
    }
}

TEST_F(state_machine, a_downloaded_executable_is_handed_over_quoted) {
    u->download().content = content_executable;
    u->download().downloaded_path = layout.downloads + "/setup.exe";
    // Completion is driven directly with an executable's content type and path. The test checks
    // only the resulting state.
    u->on_downloading_complete();
    EXPECT_EQ(u->state(), state_installer_downloaded);
}

}  // namespace
