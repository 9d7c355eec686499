// Fetching the update over HTTP into downloads/http, resumable across runs: the
// file holds what was received, and an 8-byte record beside it the whole size.

#include <cstdio>

#include "updater/direct_download.h"

#include "quelno/byte_cursor.h"
#include "quelno/platform/errors.h"
#include "quelno/platform/files.h"
#include "updater/disk_space.h"
#include "updater/download_url.h"
#include "updater/log.h"
#include "updater/launcher_link.h"
#include "updater/part_context.h"
#include "updater/resume_suffix.h"

namespace brennamor_updater {

namespace {

constexpr auto progress_interval = std::chrono::milliseconds(500);
constexpr auto retry_interval = std::chrono::milliseconds(5000);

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

direct_download::direct_download(part_context& context)
    : m_context(context), m_file(context.io()), m_progress_timer(context.io()) {}

bool direct_download::complete(const std::string& name) {
    const std::string path = m_context.options().downloads_folder + "/http/" + name;
    // Neither the file nor its record may be a link: both must be ours, in the folder.
    boost::system::error_code ec;
    const std::uint64_t size = quelno::platform::regular_file_size(path, ec);
    if (ec || quelno::platform::is_symbolic_link(m_context.options().downloads_folder + "/http"))
        return false;
    quelno::platform::regular_file_size(path + resume_suffix, ec);
    std::uint64_t total = 0;
    if (ec || !read_resume_record(path + resume_suffix, total) || size != total)
        return false;
    m_context.download().downloaded_path = path;
    return true;
}

void direct_download::start() {
    UPDATER_LOG_INFO("start direct download");
    launcher_link& link = m_context.link();
    download_result& download = m_context.download();
    const std::optional<std::string> name = file_name_of_url(download.response_text);
    const std::optional<url_parts> url = split_url(download.response_text);
    if (!name || !url) {
        link.report_error("Invalid url %s", download.response_text.c_str());
        m_context.set_state(state_failed);
        return;
    }
    const std::string folder = m_context.options().downloads_folder + "/http";
    if (!quelno::platform::create_folders(folder)) {
        link.report_error("Can't create http download directory %s", folder.c_str());
        m_context.set_state(state_failed);
        return;
    }
    const std::string& path = download.downloaded_path = folder + "/" + *name;
    for (const std::string& checked : {folder, path, path + resume_suffix}) {
        if (quelno::platform::is_symbolic_link(checked)) {
            // A link would have the download, or its record, written wherever it points.
            link.report_error("Refused a symbolic link in the download folder (%s)", checked.c_str());
            m_context.set_state(state_failed);
            return;
        }
    }

    boost::system::error_code ec;
    if (!m_file.open(path, ec)) {
        link.report_error("Can't open file for direct download into (%s)", path.c_str());
        m_context.set_state(state_failed);
        return;
    }
    std::uint64_t recorded_total = 0;
    const bool record_loaded = read_resume_record(path + resume_suffix, recorded_total);
    std::uint64_t size = m_file.size(ec);
    if (ec) {
        link.report_error("Can't retrive file size (%s)", path.c_str());
        size = 0;
    }
    if (record_loaded && size == recorded_total) {
        m_file.close();
        m_context.on_downloading_complete();
        return;
    }
    if ((record_loaded && size > recorded_total) || m_start_over) {
        // Longer than the resource: no range can continue it, so it starts again.
        UPDATER_LOG_WARNING("local file of %llu bytes is longer than the resource: starting over",
                            static_cast<unsigned long long>(size));
        m_start_over = false;
        m_file.set_size(0, ec);
        size = 0;
    }

    m_resume_saved = false;
    link.reset_progress();
    if (!m_context.options().pipe_disabled)
        m_progress_timer.arm(progress_interval, [this](const boost::system::error_code& e) { on_progress_timer(e); });
    m_started = std::chrono::steady_clock::now();
    link.speeds().clear();
    m_context.http().get(
        url->host.c_str(), url->port.c_str(), url->path.c_str(),
        [this](const boost::system::error_code& e, unsigned short status) { on_downloaded(e, status); },
        [this](unsigned int bytes) { on_progress(bytes); }, &m_file, size);
    m_context.set_state(state_downloading);
}

void direct_download::on_progress(unsigned int bytes) {
    quelno::network_core::http_client& http = m_context.http();
    if (!m_resume_saved && http.expected_total() > http.position() &&
        free_space_below(m_context.options().downloads_folder, http.expected_total() - http.position())) {
        // Asked before the body goes to a disk that cannot hold it: the request
        // ends here and its completion asks the full-disk question.
        UPDATER_LOG_INFO("not enough disk space for %llu bytes",
                         static_cast<unsigned long long>(http.expected_total() - http.position()));
        m_disk_short = true;
        http.cancel();
        return;
    }
    if (!m_resume_saved) {
        // The headers were just accepted: nothing of the body is on disk yet.
        if (http.position() == 0 && file_holds_bytes()) {
            // A server that ignored our range sends the file from its start; what
            // the old file held beyond the new data must not survive.
            boost::system::error_code ec;
            m_file.set_size(0, ec);
        }
        if (!write_resume_record(m_context.download().downloaded_path + resume_suffix, http.expected_total())) {
            UPDATER_LOG_ERROR("Can't save http fast resume data");
            if (!m_context.options().pipe_disabled)
                m_context.link().send_error_message("Can't save http fast resume data");
        }
        m_resume_saved = true;
    }
    progress_values& progress = m_context.link().progress();
    progress.done = http.position();
    progress.total = http.expected_total();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_started).count();
    m_context.link().speeds().add(bytes, seconds);
}

bool direct_download::file_holds_bytes() const {
    // An empty file is not truncated: on ext4 a truncation to 0 makes the close
    // write the whole download back to the disk there and then (the file system's
    // guard for files replaced by truncation), which the run would wait for.
    boost::system::error_code ec;
    return m_file.size(ec) != 0 || ec;
}

void direct_download::on_progress_timer(const boost::system::error_code& error) {
    if (error || m_context.state() != state_downloading || m_context.torrent_session_active())
        return;
    m_context.link().progress().rate = 0;
    m_context.link().send_progress_message();
    m_progress_timer.arm(progress_interval,
                                  [this](const boost::system::error_code& e) { on_progress_timer(e); });
}

void direct_download::on_downloaded(const boost::system::error_code& error, unsigned short status) {
    UPDATER_LOG_INFO("on direct downloaded");
    m_context.link().set_progress_reports(false);
    if (!m_context.options().pipe_disabled)
        m_progress_timer.cancel();
    m_file.close();

    if (!error) {
        // A server that closed early has not delivered the file: resume it rather
        // than hand a truncated installer or package on.
        const std::uint64_t total = m_context.http().expected_total();
        if (m_context.download().content == content_executable && m_context.http().position() == 0) {
            // An empty installer is no installer: hand nothing on, try again.
            UPDATER_LOG_WARNING("the downloaded installer is empty");
            on_error(quelno::network_core::http_error::bad_response, status);
            return;
        }
        if (total != 0 && m_context.http().position() < total) {
            UPDATER_LOG_WARNING("direct download ended at %llu of %llu bytes",
                                static_cast<unsigned long long>(m_context.http().position()),
                                static_cast<unsigned long long>(total));
            on_error(boost::asio::error::eof, status);
            return;
        }
        if (m_context.link().connected()) {
            m_context.link().progress().done = m_context.http().position();
            m_context.link().progress().total = total;
            m_context.link().send_progress_message();
        }
        m_context.on_downloading_complete();
        return;
    }
    if (quelno::platform::is_operation_aborted(error) && m_disk_short) {
        m_disk_short = false;
        on_error(boost::system::error_code(ENOSPC, boost::system::generic_category()), status);
        return;
    }
    if (quelno::platform::is_operation_aborted(error)) {
        m_context.end_cancelled_request();
        return;
    }
    on_error(error, status);
}

void direct_download::on_error(const boost::system::error_code& error, unsigned short status) {
    if (quelno::platform::is_disk_full(error)) {
        UPDATER_LOG_INFO("error disk full");
        m_context.link().fill_not_enough_disk_space_info(error_direct_download);
        if (!m_context.options().pipe_disabled)
            m_context.link().send_not_enough_disk_space_message();
        m_context.set_state(state_not_enough_disk_space);
        m_context.link().ask_question([this](bool yes) { on_disk_full_answer(yes); });
        return;
    }
    if (status == 416) {
        // The server holds less than our file: the next try starts from 0.
        m_start_over = true;
    }
    UPDATER_LOG_WARNING("Http client error while direct downloading: http error code %u, error string %s",
                        static_cast<unsigned>(status), error.message().c_str());
    m_context.set_state(state_download_error);
    m_context.retry_timer().arm(retry_interval,
                             [this](const boost::system::error_code& e) { retry_timer_expired(e); });
    char text[max_error_text_length + 1];
    std::snprintf(text, sizeof text, "direct download error: %d (%s), http error code %hd", error.value(),
                  error.message().c_str(), static_cast<short>(status));
    if (!m_context.options().pipe_disabled)
        m_context.link().send_error_message(text);
}

void direct_download::on_disk_full_answer(bool yes) {
    if (!yes) {
        if (m_context.state() == state_not_enough_disk_space)
            m_context.set_state(state_failed);
        return;
    }
    // A yes while the disk is as full as before would meet the same error at
    // once, over and over: only room made since the question starts at once.
    if (m_context.link().free_space_grew()) {
        start();
        return;
    }
    UPDATER_LOG_INFO("free space has not grown: trying again in 5 s");
    m_context.retry_timer().arm(retry_interval,
                             [this](const boost::system::error_code& e) { retry_timer_expired(e); });
}

void direct_download::retry_timer_expired(const boost::system::error_code& error) {
    UPDATER_LOG_INFO("direct download retry timer expired");
    if (quelno::platform::is_operation_aborted(error))
        return;
    start();
}


}  // namespace brennamor_updater
