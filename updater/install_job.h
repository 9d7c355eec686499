#pragma once
// The installation of a package: the package installer runs on a thread of
// its own, its reports come back to the loop as log lines, pipe messages and
// questions, and its result ends, fails or restarts the run. The uninstall
// script and the run's temporary folder ({tmp} of both) are here too.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "package/folder_table.h"
#include "package/installer_types.h"
#include "package/strong_signature.h"
#include "quelno/platform/run_folder.h"
#include "updater/install_progress.h"

namespace brennamor_updater {

class part_context;

class install_job {
public:
    explicit install_job(part_context& context);
    install_job(const install_job&) = delete;
    install_job& operator=(const install_job&) = delete;

    // Starts the install thread on the package of the command line.
    void start();
    // Runs the uninstall script on the loop's thread.
    void uninstall();
    // Makes the run's own temporary folder (once a run), after removing those
    // that killed runs left behind. False, reported, when it cannot be made.
    bool prepare_run_folder();
    // Removes that folder now: for the fatal exits, which skip every destructor.
    void remove_run_folder() noexcept { m_run_folder.remove(); }
    // The seven folders a script names, in the folder table's order.
    std::array<std::string, brennamor::package::given_folder_count> folder_values() const;
    brennamor::package::strong_policy strong_policy_of_run() const;

    // Asks the install thread to stop at its next step.
    void cancel() noexcept { m_cancel.exchange(1); }
    bool cancelled() const noexcept { return m_cancel.load() != 0; }
    // The install thread runs (or has not yet reported its end to the loop).
    bool running() const noexcept { return m_running; }
    // For a run that is taken up at the point where the thread runs or has ended.
    void set_running(bool running) noexcept { m_running = running; }
    // At the updater's end: a thread that may wait for the loop (a question,
    // its end) is asked to stop, and the loop served until it has ended.
    void stop_serving_loop();

    // The install thread's callbacks (public for the package library's hooks).
    bool on_install_catch_error(unsigned code);
    void on_package_info(brennamor::package::info_messages_enum kind, const char* text);

private:
    void install();
    bool on_package_progress(const brennamor::package::progress_data& record);
    void on_install_progress();
    void package_info(brennamor::package::info_messages_enum kind, const char* text);
    void package_error(const char* text);
    void on_package_error(const char* text);
    void on_install_end(brennamor::package::package_install_error_code code);
    // Milliseconds since the installation started.
    std::uint64_t install_clock() const;

    part_context& m_context;
    std::thread m_thread;
    // Keeps the loop running while the install thread may still post to it.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work;
    bool m_running = false;
    std::atomic<std::uint32_t> m_cancel{0};
    install_progress m_progress;
    std::chrono::steady_clock::time_point m_started;
    std::chrono::steady_clock::time_point m_last_message;
    // {tmp} of the install and uninstall scripts: a folder of this run's own
    // inside the temporary folder given, which others may share.
    quelno::platform::run_folder m_run_folder;
};

}  // namespace brennamor_updater
