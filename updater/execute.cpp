// From the command line to the exit code: the updater's construction, the
// action's set-up and the run of the I/O loop.

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstdio>

#include <boost/asio/post.hpp>
#include <libtorrent/session.hpp>

#include "quelno/platform/files.h"
#include "updater/io_loop.h"
#include "updater/log.h"
#include "updater/logging.h"
#include "updater/process_values.h"
#include "updater/self_test.h"
#include "updater/transaction_recovery.h"
#include "updater/updater.h"

namespace brennamor_updater {

namespace {

const char usage_text[] =
    "usage: brennamor_updater ACTION ARGUMENTS... [disable_pipe]\n"
    "  update|full_update PIPE VERSION torrent|http APP_FOLDER START_MENU DESKTOP DOCUMENTS UNINSTALLER USER\n"
    "                     TEMP SERVER[/PATH][:SERVICE] PORT [disable_pipe]\n"
    "  install PIPE PACKAGE APP_FOLDER START_MENU DESKTOP DOCUMENTS UNINSTALLER USER TEMP [disable_pipe]\n"
    "  uninstall PIPE PACKAGE APP_FOLDER START_MENU DESKTOP DOCUMENTS UNINSTALLER USER TEMP [disable_pipe]\n"
    "  copy PIPE DOCUMENTS USER [disable_pipe]\n"
    "  seed PIPE APP_FOLDER DOCUMENTS USER PORT true|false UPLOAD_LIMIT [disable_pipe]\n"
    "  create_shortcut LINK TARGET ARGUMENTS DESCRIPTION DOCUMENTS USER\n"
    "PIPE is the path of the launcher's socket; its text from the 30th character on is the game name.\n"
    "Exit codes: 0 done, 1 invalid arguments, 2 no pipe, 3 failed, 4 I/O loop error.\n";

// BRENNAMOR_UPDATER_HTTP_TIMEOUT, whole seconds, shortens (or lengthens) the
// HTTP client's wait for a silent server; tests use it.
void apply_http_timeout(quelno::network_core::http_client& client) {
    const char* text = std::getenv("BRENNAMOR_UPDATER_HTTP_TIMEOUT");
    if (text == nullptr || text[0] == '\0')
        return;
    char* end = nullptr;
    errno = 0;
    const unsigned long seconds = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || text[0] == '-' || seconds == 0 || seconds > 86400) {
        UPDATER_LOG_WARNING("BRENNAMOR_UPDATER_HTTP_TIMEOUT=%s ignored: not a number of seconds from 1 to 86400", text);
        return;
    }
    UPDATER_LOG_INFO("http inactivity timeout %lu s", seconds);
    client.set_inactivity_timeout(std::chrono::seconds(seconds));
}

}  // namespace

updater::updater(int argc, const char* const* argv)
    : m_pipe(m_io),
      m_http(m_io),
      m_download_file(m_io),
      m_version_timer(m_io),
      m_download_progress_timer(m_io),
      m_direct_retry_timer(m_io),
      m_other_updater_timer(m_io),
      m_torrent_poll_timer(m_io),
      m_seeding_report_timer(m_io) {
    for (int i = 0; i < argc; ++i)
        m_arguments.emplace_back(argv[i]);
    initialize_options();
}

updater::~updater() {
    m_termination_watch.stop();
    if (m_torrent_session)
        release_libtorrent_session();
    UPDATER_LOG_INFO("Destruct updater");
    if (m_install_thread.joinable()) {
        // The install thread may be waiting for the loop (a question, its end):
        // ask it to stop and serve the loop until it has ended.
        m_install_cancel.exchange(1);
        m_io.restart();
        while (m_install_thread.joinable())
            m_io.run_one_for(std::chrono::milliseconds(50));
    }
}

int updater::execute() {
    // Only the character classification follows the user: numbers in the log stay in the C locale.
    std::setlocale(LC_CTYPE, "");

    if (m_action == action_create_shortcut) {
        UPDATER_LOG_INFO("create_shortcut");
        m_shortcut_paths[0] += ".desktop";
        create_shortcut();
        return exit_success;
    }

    std::string folder;
    std::string user;
    if (m_user_documents_folder.empty()) {
        folder = quelno::platform::documents_folder();
        user = quelno::platform::user_name();
    } else {
        folder = m_user_documents_folder;
        user = m_user_name;
        // A folder that is not there (a bad command line) must not make the log
        // create folders of its own, least of all relative to the working folder.
        if (quelno::platform::query_path(folder) != quelno::platform::path_kind::directory || folder[0] != '/')
            folder = quelno::platform::documents_folder();
    }
    process().log_folder = folder;
    // The uninstall logs too: a script that fails ends the process, and its
    // message must be found afterwards. (An open log does not keep its folder
    // from being removed here.)
    logging::initialize(user.c_str(), folder.c_str());

    UPDATER_LOG_INFO("Updater started");
    UPDATER_LOG_INFO("command line:");
    UPDATER_LOG_INFO("%s", command_line_text().c_str());
    run_self_test_if_asked();
    apply_http_timeout(m_http);
    // A logout, a shutdown or a kill stops the run as the launcher's abort does.
    m_termination_watch.start([this](int signal_number) {
        boost::asio::post(m_io, [this, signal_number] { on_termination_signal(signal_number); });
    });

    if (!m_pipe_disabled) {
        UPDATER_LOG_INFO("!disable_pipe");
        m_pipe.on_disconnected = [this] { on_pipe_disconnected(); };
        m_pipe.on_message = [this](const quelno::win_utils::pipe_packet& packet) { on_pipe_message(packet); };
        boost::system::error_code ec;
        m_pipe.open(m_pipe_name, ec);
        if (ec) {
            UPDATER_LOG_ERROR("pipe error");
            std::fprintf(stderr, "brennamor_updater: cannot open the launcher pipe '%s': %s\n", m_pipe_name.c_str(),
                         ec.message().c_str());
            if (m_action == action_none)
                std::fputs(usage_text, stderr);
            return exit_pipe_error;
        }
    }

    start();

    boost::system::error_code ec;
    run_io_loop(m_io, ec);
    if (ec) {
        UPDATER_LOG_ERROR("io_service error");
        return exit_io_loop_error;
    }
    return error_code();
}

void updater::start() {
    UPDATER_LOG_INFO("updater start");
    if (!options_valid) {
        // Tell the launcher (or the person at the terminal) why, line by line.
        std::size_t begin = 0;
        while (begin <= m_option_problems.size()) {
            std::size_t end = m_option_problems.find('\n', begin);
            if (end == std::string::npos)
                end = m_option_problems.size();
            const std::string line = m_option_problems.substr(begin, end - begin);
            UPDATER_LOG_ERROR("%s", line.c_str());
            std::fprintf(stderr, "brennamor_updater: %s\n", line.c_str());
            begin = end + 1;
        }
        std::fputs(usage_text, stderr);
        if (!m_pipe_disabled)
            send_error_message("Invalid arguments");
        set_state(state_invalid_arguments);
        return;
    }
    UPDATER_LOG_INFO("options initialized, action = %u", static_cast<unsigned>(m_action));
    recover_file_transactions(m_app_folder, m_downloads_folder);
    if (!prepare_run_folder())
        return;
    switch (m_action) {
    case action_full_update:
    case action_update:
        start_update();
        break;
    case action_install:
        start_install(false);
        break;
    case action_uninstall:
        uninstall();
        break;
    case action_copy:
        copy();
        break;
    default:
        run_seeding();
        break;
    }
}

}  // namespace brennamor_updater
