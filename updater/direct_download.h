#pragma once
// The update fetched over HTTP into downloads/http, resumable across runs: the
// file holds what was received, and a record beside it the whole size.

#include <chrono>
#include <string>

#include "quelno/platform/async_file.h"
#include "updater/timer.h"

namespace brennamor_updater {

class part_context;

class direct_download {
public:
    explicit direct_download(part_context& context);
    direct_download(const direct_download&) = delete;
    direct_download& operator=(const direct_download&) = delete;

    // Fetches the URL of the version answer, from where an earlier run stopped.
    void start();
    // The file of that name is in downloads/http, whole as its record says.
    bool complete(const std::string& name);
    // The launcher's answer to the disk-full question.
    void on_disk_full_answer(bool yes);
    void retry_timer_expired(const boost::system::error_code& error);
    void cancel_progress_timer() { m_progress_timer.cancel(); }

private:
    void on_progress(unsigned int bytes);
    bool file_holds_bytes() const;
    void on_progress_timer(const boost::system::error_code& error);
    void on_downloaded(const boost::system::error_code& error, unsigned short status);
    void on_error(const boost::system::error_code& error, unsigned short status);

    part_context& m_context;
    quelno::platform::async_file m_file;
    // The record of the whole size is written once the headers are in.
    bool m_resume_saved = false;
    // The download was stopped because the disk cannot hold what is left of it.
    bool m_disk_short = false;
    // The server refused a range past its end: the next start truncates the file.
    bool m_start_over = false;
    std::chrono::steady_clock::time_point m_started;
    updater_timer m_progress_timer;
};

}  // namespace brennamor_updater
