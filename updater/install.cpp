// The updater's side of an installation: the package installer runs on a
// thread of its own; its reports come back to the I/O loop as log lines, pipe
// messages and questions, and its result ends, fails or restarts the run.

#include <array>
#include <string>

#include <boost/asio/post.hpp>

#include "package/folder_table.h"
#include "package/installer_allocator.h"
#include "package/package_installer.h"
#include "package/package_report.h"
#include "package/patch_appliers.h"
#include "package/strong_signature.h"
#include "quelno/crypt/verify_sign.h"
#include "quelno/platform/files.h"
#include "quelno/platform/signal_stack.h"
#include "updater/allocator.h"
#include "updater/log.h"
#include "updater/install_job.h"
#include "updater/launcher_link.h"
#include "updater/part_context.h"

namespace brennamor_updater {

namespace package = brennamor::package;

namespace {

// Progress messages to the launcher are spaced at least this far apart; the values themselves are
// updated on every report.
constexpr std::chrono::milliseconds progress_message_interval{250};

}  // namespace

// Milliseconds since start(), read on the worker thread to stamp records and on the loop thread to
// compute the rate.
std::uint64_t install_job::install_clock() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_started)
            .count());
}

install_job::install_job(part_context& context) : m_context(context) {}

// All state is set before the thread is created: the thread reads m_started and m_cancel from its
// first report on.
void install_job::start() {
    package::set_info_callback([this](package::info_messages_enum kind, const char* text) { package_info(kind, text); });
    package::set_error_message_callback([this](const char* text) { package_error(text); });

    m_started = std::chrono::steady_clock::now();
    m_last_message = m_started;
    m_progress.reset();
    m_context.link().reset_progress();
    m_context.set_state(state_installing);
    // A stop asked during an earlier run must not end a restarted one at once.
    m_cancel.exchange(0);

    // m_work is held from here until on_install_end resets it, that is, over the whole life of the
    // thread.
    m_work.emplace(m_context.io().get_executor());
    m_running = true;
    m_thread = std::thread([this] { install(); });
}

// The folder table receives these seven values in exactly this order.
std::array<std::string, package::given_folder_count> install_job::folder_values() const {
    const command_line& given = m_context.options();
    return {given.app_folder,           m_run_folder.path(), given.start_menu_folder, given.desktop_folder,
            given.user_documents_folder, given.uninstaller_path, given.user_name};
}

package::strong_policy install_job::strong_policy_of_run() const {
    package::strong_policy policy;
    // Without the policy a block that is present is still held to its word.
    policy.check = quelno::crypt::strong_signature_required() ? package::strong_policy::mode::required
                                                              : package::strong_policy::mode::if_present;
    policy.verify = quelno::crypt::verify_sign_sha256;
    // Only the update actions set a minimum release: the current version. A full update alone also
    // admits a package of that same release.
    if (m_context.options().action == action_update || m_context.options().action == action_full_update) {
        // An old package with known faults must not pass for an update.
        policy.minimum_release = m_context.options().version;
        policy.equal_release_allowed = m_context.options().action == action_full_update;
    }
    UPDATER_LOG_INFO("strong signature %s, minimum release '%s'%s",
                     policy.check == package::strong_policy::mode::required ? "required" : "checked when present",
                     policy.minimum_release.c_str(), policy.equal_release_allowed ? " or the same" : "");
    return policy;
}

// Runs on the worker thread; anything meant for the launcher reaches the loop only through
// boost::asio::post.
void install_job::install() {
    // A crash of this thread is reported like one of the main thread.
    const quelno::platform::alternate_signal_stack crash_stack;
    UPDATER_LOG_INFO("install");
    const package::error_callback on_error = [this](unsigned code) { return on_install_catch_error(code); };
    const package::progress_callback on_progress = [this](const package::progress_data& record) {
        return on_package_progress(record);
    };

    // The allocator is in use for the whole inner block, so the installer and the folder table are
    // destroyed before it is unset.
    allocator heap;
    package::set_installer_allocator(&heap);
    package::package_install_error_code result;
    {
        const package::folder_table folders(folder_values());
        package::package_installer installer(&folders, &on_progress, package::builtin_patch_appliers());
        // m_cancel is the flag that stop_serving_loop sets to end a running install.
        installer.set_stop_flag(&m_cancel);
        const package::strong_policy strong = strong_policy_of_run();
        result = installer.install(m_context.options().package_path.c_str(), on_error, package::publisher_verifier(), &strong);
    }
    package::set_installer_allocator(nullptr);
    UPDATER_LOG_INFO("return code = %u", static_cast<unsigned>(result));
    // Posting the result is the thread's last step; on_install_end joins the thread on the loop.
    boost::asio::post(m_context.io(), [this, result] { on_install_end(result); });
}

// Called on the worker thread. The record is counted even when a stop is asked; in that case false
// is returned and nothing is posted.
bool install_job::on_package_progress(const package::progress_data& record) {
    m_progress.record(record, install_clock());
    if (m_cancel.load() != 0)
        return false;
    boost::asio::post(m_context.io(), [this] { on_install_progress(); });
    return true;
}

void install_job::on_install_progress() {
    const std::uint64_t now = install_clock();
    const install_estimate estimate = m_progress.estimate();
    // The rate is done per second: 5000 done after 2000 ms gives 5000 * 1000 / 2000 = 2500. The
    // test of now guards the division.
    if (now > 0 && estimate.done != 0)
        m_context.link().progress().rate = estimate.done * 1000 / now;
    for (const package::progress_data& record : estimate.records)
        UPDATER_LOG_INFO("%u, current_time = %llu, estimated_time = %llu", record.type,
                         static_cast<unsigned long long>(record.elapsed),
                         static_cast<unsigned long long>(record.remaining));
    m_context.link().progress().done = estimate.done;
    m_context.link().progress().total = estimate.total;
    m_context.link().progress().estimated_time = estimate.estimated_seconds();
    UPDATER_LOG_INFO("progress: %llu/%llu estimated time: %llu", static_cast<unsigned long long>(estimate.done),
                     static_cast<unsigned long long>(estimate.total),
                     static_cast<unsigned long long>(m_context.link().progress().estimated_time));

    // The launcher's bar keeps one total: nothing is sent before the script's steps add theirs.
    if (!estimate.steps_known)
        return;
    const auto clock = std::chrono::steady_clock::now();
    // With messages sent at 0 ms and 100 ms, the second is dropped; the next one sent still
    // carries the latest values.
    if (clock - m_last_message < progress_message_interval)
        return;
    m_last_message = clock;
    if (!m_context.options().pipe_disabled)
        m_context.link().send_progress_message();
}

void install_job::package_info(package::info_messages_enum kind, const char* text) {
    UPDATER_LOG_INFO("package info %s( %s )", package::info_message_text(kind), text);
    // The text is copied into the handler, because the handler runs later on the loop, after this
    // call has returned.
    boost::asio::post(m_context.io(), [this, kind, copy = std::string(text)] { on_package_info(kind, copy.c_str()); });
}

void install_job::on_package_info(package::info_messages_enum kind, const char* text) {
    UPDATER_LOG_INFO("on package info");
    if (m_context.options().pipe_disabled) {
        UPDATER_LOG_INFO("disable pipe");
        return;
    }
    UPDATER_LOG_INFO("!disable pipe");
    m_context.link().send_package_info_message(kind, text);
}

void install_job::package_error(const char* text) {
    UPDATER_LOG_INFO("package error %s", text);
    boost::asio::post(m_context.io(), [this, copy = std::string(text)] { on_package_error(copy.c_str()); });
}

void install_job::on_package_error(const char* text) {
    UPDATER_LOG_INFO("install_job::on_package_error with message:\t%s", text);
}

// Called on the worker thread, and the returned answer goes straight back to the installer. Codes
// above error_code_verify_signature are refused without asking; the others become a question of
// the same number.
bool install_job::on_install_catch_error(unsigned code) {
    UPDATER_LOG_INFO("on install catch error, %u", code);
    if (code == package::error_code_signature_mismatch) {
        // A package that is not the publisher's stays refused: asking again changes nothing.
        boost::asio::post(m_context.io(), [this] { m_context.link().send_package_hash_mismatch_message(); });
        return false;
    }
    if (code > package::error_code_verify_signature)
        return false;
    return m_context.link().ask_from_worker(static_cast<question_kind>(code));
}

void install_job::on_install_end(package::package_install_error_code code) {
    UPDATER_LOG_INFO("on install end");
    // The thread posted this handler as its last act, so the join waits only for its return.
    if (m_thread.joinable())
        m_thread.join();
    m_running = false;
    // The package callbacks are cleared only after the join, since the thread could still call
    // them until then.
    m_work.reset();
    package::set_error_message_callback(nullptr);
    package::set_info_callback(nullptr);

    // After an aborted move the run has failed; with a stop flag set, the stop that was asked is
    // completed too.
    if (code == package::installation_error_move_aborted) {
        UPDATER_LOG_ERROR("installation aborted");
        m_context.set_state(state_failed);
        if (m_cancel.load() != 0)
            m_context.end_stopped_installation();
        return;
    }
    if (code == package::installation_success) {
        UPDATER_LOG_INFO("installation SUCCESS");
        // The step totals are estimates made before the run (an rbspatch's
        // delta share): the launcher's bar ends full all the same.
        m_context.link().progress().done = m_context.link().progress().total;
        m_context.link().progress().estimated_time = 0;
        if (!m_context.options().pipe_disabled && m_context.link().connected())
            m_context.link().send_progress_message();
        m_context.set_state(state_installed);
        if (m_cancel.load() != 0)
            m_context.end_stopped_installation();
        return;
    }
    UPDATER_LOG_INFO("installation ERROR");
    if (m_cancel.load() != 0) {
        UPDATER_LOG_INFO("terminate installation flag");
        m_context.end_aborting();
        return;
    }
    UPDATER_LOG_INFO("!terminate installation flag");
    // With no launcher on the pipe, the return of send_ask_to_restart_message decides: false ends
    // the run as failed.
    if (!m_context.link().connected()) {
        // Nobody to ask: the action decides whether a fresh download may help.
        if (!m_context.link().send_ask_to_restart_message()) {
            UPDATER_LOG_INFO("!retry");
            m_context.set_state(state_failed);
        }
        return;
    }
    m_context.link().send_ask_to_restart_message();
    UPDATER_LOG_INFO("pipe is connected");
    // A yes restarts the installation; a no ends the run as aborted.
    m_context.link().ask_question([this](bool yes) {
        if (!yes) {
            UPDATER_LOG_INFO("!retry");
            m_context.end_aborting();
            return;
        }
        UPDATER_LOG_INFO("retry");
        m_context.restart_installation();
    });
}

// Called when the updater is destroyed. m_thread stops being joinable only once on_install_end,
// posted by the thread, has joined it; until then the loop serves the thread's posts in 50 ms
// slices, which include its questions.
void install_job::stop_serving_loop() {
    if (!m_thread.joinable())
        return;
    m_cancel.exchange(1);
    boost::asio::io_context& io = m_context.io();
    // The loop may already have stopped, and it serves nothing until it is restarted.
    io.restart();
    while (m_thread.joinable())
        io.run_one_for(std::chrono::milliseconds(50));
}

}  // namespace brennamor_updater
