// From the command line to the exit code: the updater's construction, the
// action's set-up and the run of the I/O loop.

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstdio>

#include <boost/asio/post.hpp>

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
    : m_options(command_line::parse(std::vector<std::string>(argv, argv + argc))),
      m_http(m_io),
      m_version_timer(m_io),
      m_retry_timer(m_io),
      m_link(*this, *this),
      m_direct(*this),
      m_torrent(*this),
      m_install(*this) {
}

updater::~updater() {
    m_termination_watch.stop();
    if (m_torrent.session_active())
        m_torrent.release_libtorrent_session();
    UPDATER_LOG_INFO("Destruct updater");
    // The install thread may be waiting for the loop (a question, its end):
    // it is asked to stop and the loop served until it has ended.
    m_install.stop_serving_loop();
}

int updater::execute() {
    // Only the character classification follows the user: numbers in the log stay in the C locale.
    std::setlocale(LC_CTYPE, "");

    if (m_options.action == action_create_shortcut) {
        UPDATER_LOG_INFO("create_shortcut");
        m_options.shortcut_paths[0] += ".desktop";
        create_shortcut();
        return exit_success;
    }

    std::string folder;
    std::string user;
    if (m_options.user_documents_folder.empty()) {
        folder = quelno::platform::documents_folder();
        user = quelno::platform::user_name();
    } else {
        folder = m_options.user_documents_folder;
        user = m_options.user_name;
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
    UPDATER_LOG_INFO("%s", m_options.text().c_str());
    run_self_test_if_asked();
    apply_http_timeout(m_http);
    // A logout, a shutdown or a kill stops the run as the launcher's abort does.
    m_termination_watch.start([this](int signal_number) {
        boost::asio::post(m_io, [this, signal_number] { on_termination_signal(signal_number); });
    });

    if (!m_options.pipe_disabled) {
        UPDATER_LOG_INFO("!disable_pipe");
        boost::system::error_code ec;
        m_link.open(m_options.pipe_name, ec);
        if (ec) {
            UPDATER_LOG_ERROR("pipe error");
            std::fprintf(stderr, "brennamor_updater: cannot open the launcher pipe '%s': %s\n", m_options.pipe_name.c_str(),
                         ec.message().c_str());
            if (m_options.action == action_none)
                std::fputs(command_line_usage().c_str(), stderr);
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
    if (!m_options.valid) {
        // Tell the launcher (or the person at the terminal) why, line by line.
        std::size_t begin = 0;
        while (begin <= m_options.problems.size()) {
            std::size_t end = m_options.problems.find('\n', begin);
            if (end == std::string::npos)
                end = m_options.problems.size();
            const std::string line = m_options.problems.substr(begin, end - begin);
            UPDATER_LOG_ERROR("%s", line.c_str());
            std::fprintf(stderr, "brennamor_updater: %s\n", line.c_str());
            begin = end + 1;
        }
        std::fputs(command_line_usage().c_str(), stderr);
        if (!m_options.pipe_disabled)
            m_link.send_error_message("Invalid arguments");
        set_state(state_invalid_arguments);
        return;
    }
    UPDATER_LOG_INFO("options initialized, action = %u", static_cast<unsigned>(m_options.action));
    recover_file_transactions(m_options.app_folder, m_options.downloads_folder);
    if (!m_install.prepare_run_folder())
        return;
    switch (m_options.action) {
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
        m_torrent.run_seeding();
        break;
    }
}

}  // namespace brennamor_updater
