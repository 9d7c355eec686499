#pragma once
// What a part of the updater (the direct download, the torrent download, the
// install job) may reach of the rest: the loop, the run's settings, the state,
// the launcher link and the steps of the state machine that end its work. The
// updater is the only implementation.

#include <string>

#include <boost/asio/io_context.hpp>

#include "quelno/network_core/http_client.h"
#include "updater/command_line.h"
#include "updater/timer.h"
#include "updater/types.h"

namespace brennamor_updater {

class launcher_link;

// What the version check answered, and where the download it asked for lies.
struct download_result {
    std::string response_text;
    std::string downloaded_path;
    download_content content = content_none;
};

class part_context {
public:
    virtual boost::asio::io_context& io() = 0;
    // The command line, with the settings the launcher has changed since.
    virtual command_line& options() = 0;
    virtual updater_state state() const = 0;
    virtual void set_state(updater_state state) = 0;
    // Where a stop that waits for a request or a save goes once it has ended.
    virtual updater_state target_state() const = 0;
    virtual void set_target_state(updater_state state) = 0;
    // Messages, questions, errors and progress to the launcher.
    virtual launcher_link& link() = 0;
    virtual download_result& download() = 0;
    // The one HTTP client: the version check, the .torrent and the direct download take turns.
    virtual quelno::network_core::http_client& http() = 0;
    // The wait before a failed or short-of-disk download tries again; a stop cancels it.
    virtual updater_timer& retry_timer() = 0;
    // A libtorrent session runs (a download, or seeding beside the run).
    virtual bool torrent_session_active() const = 0;

    // The state machine's steps that a part's work ends in.
    virtual void on_downloading_complete() = 0;
    virtual void end_cancelled_request() = 0;
    virtual void end_restart_downloading() = 0;
    virtual void end_aborting() = 0;
    // An installation asked to stop has ended anyway (installed, or failed after a question).
    virtual void end_stopped_installation() = 0;
    virtual void restart_downloading() = 0;
    virtual void restart_installation() = 0;

protected:
    ~part_context() = default;
};

}  // namespace brennamor_updater
