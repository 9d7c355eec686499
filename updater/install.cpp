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
#include "updater/updater.h"

namespace brennamor_updater {

namespace package = brennamor::package;

namespace {

constexpr std::chrono::milliseconds progress_message_interval{250};

}  // namespace

std::uint64_t updater::install_clock() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_install_started)
            .count());
}

void updater::start_install(bool start_seeding_too) {
    UPDATER_LOG_INFO("start install");
    if (start_seeding_too && m_download_type == download_type_torrent && !m_seeding) {
        UPDATER_LOG_INFO("start seeding");
        start_seeding();
    }
    package::set_info_callback([this](package::info_messages_enum kind, const char* text) { package_info(kind, text); });
    package::set_error_message_callback([this](const char* text) { package_error(text); });

    m_install_started = std::chrono::steady_clock::now();
    m_last_install_message = m_install_started;
    m_install_progress.reset();
    reset_progress();
    set_state(state_installing);
    m_install_cancel.exchange(0);

    m_install_work.emplace(m_io.get_executor());
    m_installing = true;
    m_install_thread = std::thread([this] { install(); });
}

std::array<std::string, package::given_folder_count> updater::folder_values() const {
    return {m_app_folder,           m_run_folder.path(), m_start_menu_folder, m_desktop_folder,
            m_user_documents_folder, m_uninstaller_path, m_user_name};
}

package::strong_policy updater::strong_policy_of_run() const {
    package::strong_policy policy;
    // Without the policy a block that is present is still held to its word.
    policy.check = quelno::crypt::strong_signature_required() ? package::strong_policy::mode::required
                                                              : package::strong_policy::mode::if_present;
    policy.verify = quelno::crypt::verify_sign_sha256;
    if (m_action == action_update || m_action == action_full_update) {
        // An old package with known faults must not pass for an update.
        policy.minimum_release = m_version;
        policy.equal_release_allowed = m_action == action_full_update;
    }
    UPDATER_LOG_INFO("strong signature %s, minimum release '%s'%s",
                     policy.check == package::strong_policy::mode::required ? "required" : "checked when present",
                     policy.minimum_release.c_str(), policy.equal_release_allowed ? " or the same" : "");
    return policy;
}

void updater::install() {
    // A crash of this thread is reported like one of the main thread.
    const quelno::platform::alternate_signal_stack crash_stack;
    UPDATER_LOG_INFO("install");
    const package::error_callback on_error = [this](unsigned code) { return on_install_catch_error(code); };
    const package::progress_callback on_progress = [this](const package::progress_data& record) {
        return on_package_progress(record);
    };

    allocator heap;
    package::set_installer_allocator(&heap);
    package::package_install_error_code result;
    {
        const package::folder_table folders(folder_values());
        package::package_installer installer(&folders, &on_progress, package::builtin_patch_appliers());
        installer.set_stop_flag(&m_install_cancel);
        const package::strong_policy strong = strong_policy_of_run();
        result = installer.install(m_package_path.c_str(), on_error, package::publisher_verifier(), &strong);
    }
    package::set_installer_allocator(nullptr);
    UPDATER_LOG_INFO("return code = %u", static_cast<unsigned>(result));
    boost::asio::post(m_io, [this, result] { on_install_end(result); });
}

bool updater::on_package_progress(const package::progress_data& record) {
    m_install_progress.record(record, install_clock());
    if (m_install_cancel.load() != 0)
        return false;
    boost::asio::post(m_io, [this] { on_install_progress(); });
    return true;
}

void updater::on_install_progress() {
    const std::uint64_t now = install_clock();
    const install_estimate estimate = m_install_progress.estimate();
    if (now > 0 && estimate.done != 0)
        m_progress.rate = estimate.done * 1000 / now;
    for (const package::progress_data& record : estimate.records)
        UPDATER_LOG_INFO("%u, current_time = %llu, estimated_time = %llu", record.type,
                         static_cast<unsigned long long>(record.elapsed),
                         static_cast<unsigned long long>(record.remaining));
    m_progress.done = estimate.done;
    m_progress.total = estimate.total;
    m_progress.estimated_time = estimate.estimated_seconds();
    UPDATER_LOG_INFO("progress: %llu/%llu estimated time: %llu", static_cast<unsigned long long>(estimate.done),
                     static_cast<unsigned long long>(estimate.total),
                     static_cast<unsigned long long>(m_progress.estimated_time));

    const auto clock = std::chrono::steady_clock::now();
    if (clock - m_last_install_message < progress_message_interval)
        return;
    m_last_install_message = clock;
    if (!m_pipe_disabled)
        send_progress_message();
}

void updater::package_info(package::info_messages_enum kind, const char* text) {
    UPDATER_LOG_INFO("package info %s( %s )", package::info_message_text(kind), text);
    boost::asio::post(m_io, [this, kind, copy = std::string(text)] { on_package_info(kind, copy.c_str()); });
}

void updater::on_package_info(package::info_messages_enum kind, const char* text) {
    UPDATER_LOG_INFO("on package info");
    if (m_pipe_disabled) {
        UPDATER_LOG_INFO("disable pipe");
        return;
    }
    UPDATER_LOG_INFO("!disable pipe");
    send_package_info_message(kind, text);
}

void updater::package_error(const char* text) {
    UPDATER_LOG_INFO("package error %s", text);
    boost::asio::post(m_io, [this, copy = std::string(text)] { on_package_error(copy.c_str()); });
}

void updater::on_package_error(const char* text) {
    UPDATER_LOG_INFO("updater::on_package_error with message:\t%s", text);
}

bool updater::on_install_catch_error(unsigned code) {
    UPDATER_LOG_INFO("on install catch error, %u", code);
    if (code == package::error_code_signature_mismatch) {
        // A package that is not the publisher's stays refused: asking again changes nothing.
        boost::asio::post(m_io, [this] { send_package_hash_mismatch_message(); });
        return false;
    }
    if (code > package::error_code_verify_signature)
        return false;
    return ask_from_worker(static_cast<question_kind>(code));
}

void updater::on_install_end(package::package_install_error_code code) {
    UPDATER_LOG_INFO("on install end");
    if (m_install_thread.joinable())
        m_install_thread.join();
    m_installing = false;
    m_install_work.reset();
    package::set_error_message_callback(nullptr);
    package::set_info_callback(nullptr);

    if (code == package::installation_error_move_aborted) {
        UPDATER_LOG_ERROR("installation aborted");
        set_state(state_failed);
        return;
    }
    if (code == package::installation_success) {
        UPDATER_LOG_INFO("installation SUCCESS");
        // The step totals are estimates made before the run (an rbspatch's
        // delta share): the launcher's bar ends full all the same.
        m_progress.done = m_progress.total;
        m_progress.estimated_time = 0;
        if (!m_pipe_disabled && m_pipe.is_connected())
            send_progress_message();
        set_state(state_installed);
        return;
    }
    UPDATER_LOG_INFO("installation ERROR");
    if (m_install_cancel.load() != 0) {
        UPDATER_LOG_INFO("terminate installation flag");
        end_aborting();
        return;
    }
    UPDATER_LOG_INFO("!terminate installation flag");
    if (!m_pipe.is_connected()) {
        // Nobody to ask: the action decides whether a fresh download may help.
        if (!send_ask_to_restart_message()) {
            UPDATER_LOG_INFO("!retry");
            set_state(state_failed);
        }
        return;
    }
    send_ask_to_restart_message();
    UPDATER_LOG_INFO("pipe is connected");
    ask_question([this](bool yes) {
        if (!yes) {
            UPDATER_LOG_INFO("!retry");
            end_aborting();
            return;
        }
        UPDATER_LOG_INFO("retry");
        restart_installation();
    });
}

void updater::restart_installation() {
    if (m_action == action_install) {
        // The package was given to us, not fetched: it is never deleted.
        // Starting again installs the same package (a retry after a file
        // that was in use, say).
        set_state(state_restarting);
        start();
        return;
    }
    // The seeding started beside the installation serves the package that goes
    // now: the fresh download would otherwise be handed that torrent, complete
    // on paper and without its file, and wait for ever.
    if (m_torrent_session)
        stop_libtorrent_session();
    boost::system::error_code ec;
    if (!quelno::platform::remove_file(m_package_path, ec))
        UPDATER_LOG_ERROR("ERROR while removing package file!");
    // A saved pair would describe the package just deleted as complete.
    remove_saved_torrent(m_package_path);
    set_state(state_restarting);
    start();
}

}  // namespace brennamor_updater
