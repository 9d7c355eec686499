// Fetching the update over HTTP into downloads/http, resumable across runs: the
// file holds what was received, and an 8-byte record beside it the whole size.

#include <cstdio>

#include "quelno/byte_cursor.h"
#include "quelno/platform/errors.h"
#include "quelno/platform/files.h"
#include "updater/disk_space.h"
#include "updater/download_url.h"
#include "updater/log.h"
#include "updater/updater.h"

namespace brennamor_updater {

namespace {

constexpr auto progress_interval = std::chrono::milliseconds(500);
constexpr auto retry_interval = std::chrono::milliseconds(5000);
constexpr const char resume_suffix[] = ".fastresume";

bool read_resume_record(const std::string& path, std::uint64_t& total) {
    std::uint8_t bytes[8];
    boost::system::error_code ec;
    if (!quelno::platform::read_file_start(path, bytes, sizeof bytes, ec))
        return false;
    total = quelno::load_le<std::uint64_t>(bytes);
    return true;
}

bool write_resume_record(const std::string& path, std::uint64_t total) {
    std::uint8_t bytes[8];
    quelno::store_le(bytes, total);
    boost::system::error_code ec;
    return quelno::platform::replace_file_contents(path, bytes, sizeof bytes, ec);
}

}  // namespace

bool updater::http_download_complete(const std::string& name) {
    const std::string path = m_downloads_folder + "/http/" + name;
    // Neither the file nor its record may be a link: both must be ours, in the folder.
    boost::system::error_code ec;
    const std::uint64_t size = quelno::platform::regular_file_size(path, ec);
    if (ec || quelno::platform::is_symbolic_link(m_downloads_folder + "/http"))
        return false;
    quelno::platform::regular_file_size(path + resume_suffix, ec);
    std::uint64_t total = 0;
    if (ec || !read_resume_record(path + resume_suffix, total) || size != total)
        return false;
    m_downloaded_path = path;
    return true;
}

void updater::start_direct_download() {
    UPDATER_LOG_INFO("start direct download");
    const std::optional<std::string> name = file_name_of_url(m_response_text);
    const std::optional<url_parts> url = split_url(m_response_text);
    if (!name || !url) {
        report_error("Invalid url %s", m_response_text.c_str());
        set_state(state_failed);
        return;
    }
    const std::string folder = m_downloads_folder + "/http";
    if (!quelno::platform::create_folders(folder)) {
        report_error("Can't create http download directory %s", folder.c_str());
        set_state(state_failed);
        return;
    }
    m_downloaded_path = folder + "/" + *name;
    for (const std::string& path : {folder, m_downloaded_path, m_downloaded_path + resume_suffix}) {
        if (quelno::platform::is_symbolic_link(path)) {
            // A link would have the download, or its record, written wherever it points.
            report_error("Refused a symbolic link in the download folder (%s)", path.c_str());
            set_state(state_failed);
            return;
        }
    }

    boost::system::error_code ec;
    if (!m_download_file.open(m_downloaded_path, ec)) {
        report_error("Can't open file for direct download into (%s)", m_downloaded_path.c_str());
        set_state(state_failed);
        return;
    }
    std::uint64_t recorded_total = 0;
    const bool record_loaded = read_resume_record(m_downloaded_path + resume_suffix, recorded_total);
    std::uint64_t size = m_download_file.size(ec);
    if (ec) {
        report_error("Can't retrive file size (%s)", m_downloaded_path.c_str());
        size = 0;
    }
    if (record_loaded && size == recorded_total) {
        m_download_file.close();
        on_downloading_complete();
        return;
    }
    if ((record_loaded && size > recorded_total) || m_start_over) {
        // Longer than the resource: no range can continue it, so it starts again.
        UPDATER_LOG_WARNING("local file of %llu bytes is longer than the resource: starting over",
                            static_cast<unsigned long long>(size));
        m_start_over = false;
        m_download_file.set_size(0, ec);
        size = 0;
    }

    m_resume_saved = false;
    reset_progress();
    if (!m_pipe_disabled)
        m_download_progress_timer.arm(progress_interval,
                                      [this](const boost::system::error_code& e) { on_download_progress_timer(e); });
    m_download_started = std::chrono::steady_clock::now();
    m_speed_samples.clear();
    m_http.get(url->host.c_str(), url->port.c_str(), url->path.c_str(),
               [this](const boost::system::error_code& e, unsigned short status) { on_direct_downloaded(e, status); },
               [this](unsigned int bytes) { on_direct_download_progress(bytes); }, &m_download_file, size);
    set_state(state_downloading);
}

void updater::on_direct_download_progress(unsigned int bytes) {
    if (!m_resume_saved && m_http.expected_total() > m_http.position() &&
        free_space_below(m_downloads_folder, m_http.expected_total() - m_http.position())) {
        // Asked before the body goes to a disk that cannot hold it: the request
        // ends here and its completion asks the full-disk question.
        UPDATER_LOG_INFO("not enough disk space for %llu bytes",
                         static_cast<unsigned long long>(m_http.expected_total() - m_http.position()));
        m_direct_disk_short = true;
        m_http.cancel();
        return;
    }
    if (!m_resume_saved) {
        // The headers were just accepted: nothing of the body is on disk yet.
        if (m_http.position() == 0) {
            // A server that ignored our range sends the file from its start; what
            // the old file held beyond the new data must not survive.
            boost::system::error_code ec;
            m_download_file.set_size(0, ec);
        }
        if (!write_resume_record(m_downloaded_path + resume_suffix, m_http.expected_total())) {
            UPDATER_LOG_ERROR("Can't save http fast resume data");
            if (!m_pipe_disabled)
                send_error_message("Can't save http fast resume data");
        }
        m_resume_saved = true;
    }
    m_progress.done = m_http.position();
    m_progress.total = m_http.expected_total();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - m_download_started).count();
    m_speed_samples.add(bytes, seconds);
}

void updater::on_download_progress_timer(const boost::system::error_code& error) {
    if (error || m_state != state_downloading || m_torrent_session)
        return;
    m_progress.rate = 0;
    send_progress_message();
    m_download_progress_timer.arm(progress_interval,
                                  [this](const boost::system::error_code& e) { on_download_progress_timer(e); });
}

void updater::on_direct_downloaded(const boost::system::error_code& error, unsigned short status) {
    UPDATER_LOG_INFO("on direct downloaded");
    m_progress_reports_on = false;
    if (!m_pipe_disabled)
        m_download_progress_timer.cancel();
    m_download_file.close();

    if (!error) {
        // A server that closed early has not delivered the file: resume it rather
        // than hand a truncated installer or package on.
        const std::uint64_t total = m_http.expected_total();
        if (m_download_content == content_executable && m_http.position() == 0) {
            // An empty installer is no installer: hand nothing on, try again.
            UPDATER_LOG_WARNING("the downloaded installer is empty");
            on_direct_download_error(quelno::network_core::http_error::bad_response, status);
            return;
        }
        if (total != 0 && m_http.position() < total) {
            UPDATER_LOG_WARNING("direct download ended at %llu of %llu bytes",
                                static_cast<unsigned long long>(m_http.position()),
                                static_cast<unsigned long long>(total));
            on_direct_download_error(boost::asio::error::eof, status);
            return;
        }
        if (m_pipe.is_connected()) {
            m_progress.done = m_http.position();
            m_progress.total = total;
            send_progress_message();
        }
        on_downloading_complete();
        return;
    }
    if (quelno::platform::is_operation_aborted(error) && m_direct_disk_short) {
        m_direct_disk_short = false;
        on_direct_download_error(boost::system::error_code(ENOSPC, boost::system::generic_category()), status);
        return;
    }
    if (quelno::platform::is_operation_aborted(error)) {
        end_cancelled_request();
        return;
    }
    on_direct_download_error(error, status);
}

void updater::on_direct_download_error(const boost::system::error_code& error, unsigned short status) {
    if (quelno::platform::is_disk_full(error)) {
        UPDATER_LOG_INFO("error disk full");
        fill_not_enough_disk_space_info(error_direct_download);
        if (!m_pipe_disabled)
            send_not_enough_disk_space_message();
        set_state(state_not_enough_disk_space);
        ask_question([this](bool yes) { on_disk_full_answer(yes); });
        return;
    }
    if (status == 416) {
        // The server holds less than our file: the next try starts from 0.
        m_start_over = true;
    }
    UPDATER_LOG_WARNING("Http client error while direct downloading: http error code %u, error string %s",
                        static_cast<unsigned>(status), error.message().c_str());
    set_state(state_download_error);
    m_direct_retry_timer.arm(retry_interval,
                             [this](const boost::system::error_code& e) { direct_download_retry_timer_expired(e); });
    char text[max_error_text_length + 1];
    std::snprintf(text, sizeof text, "direct download error: %d (%s), http error code %hd", error.value(),
                  error.message().c_str(), static_cast<short>(status));
    if (!m_pipe_disabled)
        send_error_message(text);
}

void updater::on_disk_full_answer(bool yes) {
    if (!yes) {
        if (m_state == state_not_enough_disk_space)
            set_state(state_failed);
        return;
    }
    // A yes while the disk is as full as before would meet the same error at
    // once, over and over: only room made since the question starts at once.
    if (free_space_grew()) {
        start_direct_download();
        return;
    }
    UPDATER_LOG_INFO("free space has not grown: trying again in 5 s");
    m_direct_retry_timer.arm(retry_interval,
                             [this](const boost::system::error_code& e) { direct_download_retry_timer_expired(e); });
}

void updater::direct_download_retry_timer_expired(const boost::system::error_code& error) {
    UPDATER_LOG_INFO("direct download retry timer expired");
    if (quelno::platform::is_operation_aborted(error))
        return;
    start_direct_download();
}

void updater::cancel_http_request() { m_http.cancel(); }

}  // namespace brennamor_updater
