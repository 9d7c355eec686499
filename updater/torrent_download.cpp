// Downloading the update over BitTorrent: the .torrent fetched over HTTP and
// checked, the torrent added to the session, and libtorrent's state, statistics
// and file-error alerts turned into states, progress and the full-disk question.

#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_status.hpp>

#include "quelno/platform/errors.h"
#include "quelno/platform/file_handle.h"
#include "quelno/platform/files.h"
#include "updater/disk_space.h"
#include "updater/download_url.h"
#include "updater/log.h"
#include "updater/torrent_files.h"
#include "updater/torrent_session_settings.h"
#include "updater/launcher_link.h"
#include "updater/part_context.h"
#include "updater/resume_suffix.h"
#include "updater/torrent_download.h"
#include "updater/version_answer.h"

namespace brennamor_updater {

namespace {

// Two states that libtorrent 2.0 names only when built for its old interface.
constexpr auto queued_for_checking = static_cast<libtorrent::torrent_status::state_t>(0);
constexpr auto allocating = static_cast<libtorrent::torrent_status::state_t>(6);

// Pause before start_torrent_loading runs again after a yes to the full-disk question while free
// space has not grown.
constexpr auto disk_full_retry_interval = std::chrono::milliseconds(5000);
// Poll period while another updater of this game holds the downloads folder lock; each failed take
// arms it again.
constexpr auto other_updater_wait_interval = std::chrono::seconds(1);

// Bytes of path already on disk; a sparse file holds fewer than its length says.
std::uint64_t bytes_on_disk(const std::string& path) {
    quelno::platform::file_status info;
    if (!quelno::platform::status_of(path, info))
        return 0;
    // The smaller of allocated and size counts. A 100 MB file with 30 MB allocated counts as 30
    // MB, so the space check later asks only for the other 70 MB. A failed status counts as
    // nothing held, and then the whole payload must fit.
    return info.allocated < info.size ? info.allocated : info.size;
}

}  // namespace

// The three timers are bound to the part context's io_context. m_context is a reference, so the
// part_context must outlive this object.
torrent_download::torrent_download(part_context& context)
    : m_context(context),
      m_other_updater_timer(context.io()),
      m_poll_timer(context.io()),
      m_seeding_report_timer(context.io()) {}

torrent_download::~torrent_download() = default;

// Download target: a torrent subfolder of downloads_folder. downloaded_path is this folder joined
// with the torrent's single file path.
std::string torrent_download::torrent_folder() const { return m_context.options().downloads_folder + "/torrent"; }

// One updater of a game at a time downloads into its downloads folder or
// seeds from it: the folder's lock says which. Updaters of other games have
// folders of their own and never wait for each other. A lock that cannot be
// had at all (a folder that cannot be written) is no reason to wait for ever.
bool torrent_download::take_downloads_lock() {
    const std::string& folder = m_context.options().downloads_folder;
    boost::system::error_code ec;
    // Whether the lock was held before this call, so that the ownership line is logged on the
    // first take only and not on every retake.
    const bool held = m_downloads_lock.held();
    switch (m_downloads_lock.try_take(folder, ec)) {
    case quelno::platform::folder_lock::outcome::taken:
        if (!held)
            UPDATER_LOG_INFO("%s is this updater's to download into and seed from", folder.c_str());
        return true;
    case quelno::platform::folder_lock::outcome::held_elsewhere:
        UPDATER_LOG_INFO("another updater of this game uses %s", folder.c_str());
        return false;
    case quelno::platform::folder_lock::outcome::failed:
        break;
    }
    UPDATER_LOG_WARNING("cannot lock %s (%s): not waiting for other updaters of this game", folder.c_str(),
                        ec.message().c_str());
    return true;
}

// A saved torrent that try_to_resume_saved_torrent takes up skips the HTTP fetch. Otherwise the
// version answer's response_text is split as the .torrent's URL.
void torrent_download::start_torrent_loading() {
    UPDATER_LOG_INFO("start torrent loading");
    if (try_to_resume_saved_torrent())
        return;
    const std::optional<url_parts> url = split_url(m_context.download().response_text);
    // A URL that cannot be split ends the run in state_failed, with no retry.
    if (!url) {
        m_context.link().report_error("Invalid url %s", m_context.download().response_text.c_str());
        m_context.set_state(state_failed);
        return;
    }
    // The state is set before the request, so a stop in the meantime reaches
    // stop_by_http_client_state, which cancels this request.
    m_context.set_state(state_loading_torrent);
    m_context.http().get(url->host.c_str(), url->port.c_str(), url->path.c_str(),
               [this](const boost::system::error_code& e, unsigned short status) { on_torrent_loaded(e, status); }, {},
               nullptr, 0);
}

void torrent_download::on_torrent_loaded(const boost::system::error_code& error, unsigned short status) {
    UPDATER_LOG_INFO("on torrent loaded");
    // A cancelled request was a stop from the state machine. end_cancelled_request reads
    // m_target_state to restart or abort, and nothing is parsed.
    if (quelno::platform::is_operation_aborted(error)) {
        m_context.end_cancelled_request();
        return;
    }
    // Transport and HTTP errors go to state_torrent_loading_error, not to state_failed like the
    // checks below.
    if (error) {
        on_torrent_loading_error(error, status);
        return;
    }
    const std::string_view body = m_context.http().body();
    // The body is kept in a member buffer owned here, rather than viewed in the HTTP client's
    // buffer, and parse_torrent reads this copy.
    m_torrent_file_data.assign(body.begin(), body.end());
    libtorrent::error_code parse_error;
    const std::shared_ptr<libtorrent::torrent_info> info = parse_torrent(m_torrent_file_data, parse_error);
    const std::optional<std::string> name = file_name_of_url(m_context.download().response_text);
    // A parse failure, a URL without a file name and a failed check all end in the same report.
    // Its error code describes only the parse step.
    if (info && name && validate_torrent(*info, *name, false)) {
        add_download_torrent(info, nullptr);
        return;
    }
    m_context.link().report_error("Invalid torrent file %s (error_code %d (%s))", m_context.download().response_text.c_str(), parse_error.value(),
                 parse_error.message().c_str());
    m_context.set_state(state_failed);
}

void torrent_download::on_torrent_loading_error(const boost::system::error_code& error, unsigned short status) {
    UPDATER_LOG_WARNING("Http client error while downloading torrent file: http error code %u, error string %s",
                        static_cast<unsigned>(status), error.message().c_str());
    m_context.link().report_error("Can't download torrent file: %d (%s), http error code %hd", error.value(), error.message().c_str(),
                 static_cast<short>(status));
    m_context.set_state(state_torrent_loading_error);
}

// With quiet set, a failed check is only logged and no error reaches the launcher. Either way the
// caller gets the same bool.
bool torrent_download::validate_torrent(const libtorrent::torrent_info& info, const std::string& name, bool quiet) {
    UPDATER_LOG_INFO("validate torrent");
    const torrent_check check = check_torrent(info, name);
    switch (check.result) {
    case torrent_check::ok:
        return true;
    case torrent_check::file_count:
        if (quiet)
            UPDATER_LOG_INFO("Invalid number of files in torrent (%d != 1)", check.file_count_seen);
        else
            m_context.link().report_error("Invalid number of files in torrent (%d != 1)", check.file_count_seen);
        return false;
    case torrent_check::naming:
        if (quiet)
            UPDATER_LOG_INFO("Invalid naming scheme in torrent file (torrent file name is %s, but valid name is %s)",
                             name.c_str(), check.valid_name.c_str());
        else
            m_context.link().report_error("Invalid naming scheme in torrent file (torrent file name is %s, but valid name is %s)",
                         name.c_str(), check.valid_name.c_str());
        return false;
    }
    // Reached only for a result outside the three handled values.
    return false;
}

void torrent_download::add_download_torrent(const std::shared_ptr<libtorrent::torrent_info>& info,
                                   std::vector<char>* resume_data) {
    UPDATER_LOG_INFO("add download torrent");
    quelno::platform::create_folders(m_context.options().downloads_folder);
    // The folder is created before the lock, because the lock is taken on that folder.
    if (!take_downloads_lock()) {
        // Another updater of this game (a launcher's seeding one, say) holds
        // the port and the files: look again in a second, serving the
        // launcher meanwhile.
        std::shared_ptr<std::vector<char>> resume =
            resume_data != nullptr ? std::make_shared<std::vector<char>>(*resume_data) : nullptr;
        // Each failed take re-enters this function through the timer with the same info and resume
        // copy. A cancelled wait ends the loop.
        m_other_updater_timer.arm(other_updater_wait_interval, [this, info, resume](const boost::system::error_code& e) {
            if (!quelno::platform::is_operation_aborted(e))
                add_download_torrent(info, resume.get());
        });
        return;
    }

    // Start point for the seconds that on_libtorrent_stats_alert gives with each speed sample.
    m_torrent_started = std::chrono::steady_clock::now();
    // Records whether a session existed before start_libtorrent_session. This decides how the port
    // is judged below.
    const bool reused = static_cast<bool>(m_session);
    start_libtorrent_session(true);
    bool port_busy = false;
    if (reused) {
        // The seeding session's first alerts are long gone: its port tells.
        port_busy = m_session->listen_port() != m_context.options().port;
        if (!port_busy)
            m_context.link().send_port_is_ok_message();
    } else {
        // A fresh session's first alert tells whether listening failed. The alerts popped here are
        // consumed, so later polling does not see them.
        std::vector<libtorrent::alert*> alerts;
        m_session->pop_alerts(&alerts);
        const bool listen_failed =
            !alerts.empty() && libtorrent::alert_cast<libtorrent::listen_failed_alert>(alerts.front()) != nullptr;
        // A failed listen counts as busy only if the session did not end up on the configured port
        // anyway. Port-ok is sent when no alert came, or when the first alert was such a failure.
        // A first alert of any other kind sends neither message.
        port_busy = listen_failed && m_session->listen_port() != m_context.options().port;
        if (!port_busy && (alerts.empty() || listen_failed))
            m_context.link().send_port_is_ok_message();
    }
    if (port_busy) {
        UPDATER_LOG_WARNING("listen port %u is busy", static_cast<unsigned>(m_context.options().port));
        m_context.link().send_port_is_busy_message();
        // The session is released and no state is set, so the port-busy message is all the
        // launcher hears of this attempt.
        release_libtorrent_session();
        return;
    }
    // From here on, status and stats alerts drive the state changes and progress handled below.
    set_libtorrent_alert_mask(*m_session, libtorrent::alert_category::status | libtorrent::alert_category::stats);

    const std::string folder = torrent_folder();
    if (!quelno::platform::create_folders(folder)) {
        m_context.link().report_error("Can't create download directory %s", folder.c_str());
        m_context.set_state(state_failed);
        return;
    }
    // Only file index 0 is read; the one-file check in validate_torrent makes it the whole payload
    // on the HTTP path.
    const std::string file = info->files().file_path(libtorrent::file_index_t{0});
    m_context.download().downloaded_path = folder + "/" + file;
    // content_none rejects a file the updater cannot use. The content later decides, in
    // on_downloading_complete, between installing and handing over an installer.
    m_context.download().content = content_of(file);
    if (m_context.download().content == content_none) {
        m_context.link().report_error("Invalid file in torrent: %s", file.c_str());
        m_context.set_state(state_failed);
        return;
    }
    // A non-empty refusal names the place that is not allowed. An empty one lets the download go
    // on.
    if (const std::string refusal = package_place_refusal(folder, m_context.download().downloaded_path);
        !refusal.empty()) {
        m_context.link().report_error("Can't download into %s", refusal.c_str());
        m_context.set_state(state_failed);
        return;
    }
    const std::uint64_t total = torrent_payload_size(*info);
    const std::uint64_t held = bytes_on_disk(m_context.download().downloaded_path);
    // Only the missing part is asked for: a total of 800 MB with 500 MB held needs 300 MB free.
    // When held already covers total, nothing is asked, and total - held never goes below zero.
    if (held < total && free_space_below(m_context.options().downloads_folder, total - held)) {
        // Asked before the first byte is written, not after the disk has filled up.
        UPDATER_LOG_INFO("not enough disk space for %llu bytes", static_cast<unsigned long long>(total - held));
        ask_torrent_disk_full_question();
        return;
    }

    libtorrent::error_code error;
    // A killed download finds its file newer than its last save: the pieces
    // that save names are there all the same.
    const std::string& package = m_context.download().downloaded_path;
    // Saved pieces are trusted only when there is resume data and pieces_believable accepts it
    // against the package file. Without resume data, they are not trusted.
    const bool trust_pieces = resume_data != nullptr &&
                              pieces_believable(package + ".torrent" + resume_suffix, *resume_data, package,
                                                stamp_match::same_size);
    libtorrent::torrent_handle handle =
        m_session->add_torrent(torrent_params(info, resume_data, folder, trust_pieces), error);
    if (error) {
        m_context.link().report_error("Can't add torrent: %d (%s)", error.value(), error.message().c_str());
        m_context.set_state(state_failed);
        return;
    }
    // The per-download members are reset only after a successful add, so each failure above leaves
    // them as they were.
    m_download_torrent = handle;
    m_torrent_total = total;
    m_resume_saves_pending = 0;
    m_last_resume_save = std::chrono::steady_clock::now();
    // Bytes at the last save start from what is already on disk, not from zero.
    m_bytes_at_last_resume_save = held;
    m_stats_interval_sum = 0;
    m_web_seed_gate = web_seed_gate();
    m_left_out_web_seeds.clear();
    m_context.link().speeds().clear();
    m_context.link().reset_progress();
    start_seeding();
    // The state moves to downloading last, and only when every step above has passed.
    m_context.set_state(state_downloading);
}

void torrent_download::on_libtorrent_alert(const libtorrent::state_changed_alert& alert) {
    // Alerts for other torrents of the session, such as a seeded one, are ignored here.
    if (alert.handle != m_download_torrent)
        return;
    UPDATER_LOG_INFO("state = %u", static_cast<unsigned>(alert.state));
    using torrent_state = libtorrent::torrent_status::state_t;
    switch (alert.state) {
    // Every checking state, including the one without a library name, shows to the launcher as
    // checking files.
    case queued_for_checking:
    case torrent_state::checking_files:
    case torrent_state::checking_resume_data:
        m_context.set_state(state_checking_files);
        break;
    case torrent_state::downloading_metadata:
    case torrent_state::downloading:
    case allocating:
        m_context.set_state(state_downloading);
        break;
    case torrent_state::seeding:  // every piece is here
        on_torrent_downloaded();
        break;
    default:  // finished: only some files were wanted, which a download torrent never says
        break;
    }
}

void torrent_download::on_torrent_downloaded() {
    UPDATER_LOG_INFO("on torrent downloaded");
    // The bar ends at its end, also when the download took less than one report interval.
    if (m_context.link().progress_reports_on() && !m_context.options().pipe_disabled && m_context.link().connected()) {
        m_context.link().progress().done = m_torrent_total;
        m_context.link().progress().total = m_torrent_total;
        m_context.link().progress().rate = 0;
        m_context.link().send_progress_message();
    }
    m_context.link().set_progress_reports(false);
    // When a resume save has started, completion waits for its alert, with state_download_complete
    // as the target. Otherwise the download completes at once.
    if (!async_save_torrent_resume_data(state_download_complete))
        m_context.on_downloading_complete();
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void torrent_download::on_libtorrent_stats_alert(const libtorrent::alert& alert) {
    // The alert is taken as a stats_alert without a check, so the dispatch to this handler must
    // already have matched the type.
    const auto& stats = static_cast<const libtorrent::stats_alert&>(alert);
    if (stats.handle != m_download_torrent)
        return;
    std::vector<std::int64_t> progress;
    m_download_torrent.file_progress(progress);
    std::uint64_t done = 0;
    // Done is the sum of per-file progress; with the single file, it is that file's bytes.
    for (const std::int64_t bytes : progress)
        done += static_cast<std::uint64_t>(bytes);
    // Resume saves and web-seed steering run on every stats alert of this torrent, even with
    // progress reports off or no pipe.
    save_resume_data_periodically(done);
    steer_web_seed();
    if (m_context.options().pipe_disabled || !m_context.link().progress_reports_on())
        return;
    m_context.link().progress().done = done;
    m_context.link().progress().total = m_torrent_total;
    m_context.link().progress().rate = 0;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_torrent_started).count();
    // Each sample pairs the payload bytes of this alert's interval with the seconds since
    // add_download_torrent. speed_samples::rate then sums the samples of the last five seconds.
    m_context.link().speeds().add(static_cast<std::uint64_t>(stats.transferred[libtorrent::stats_alert::download_payload]),
                        seconds);
    m_stats_interval_sum += static_cast<std::uint32_t>(stats.interval);
    // Intervals add up until they reach 500, then one progress message goes out and the sum
    // restarts at zero. With intervals of 1000, every alert sends one message.
    if (m_stats_interval_sum >= 500) {
        m_stats_interval_sum = 0;
        m_context.link().send_progress_message();
    }
}
#pragma GCC diagnostic pop

void torrent_download::on_libtorrent_file_error_alert(const libtorrent::alert& alert) {
    UPDATER_LOG_INFO("on libtorrent file error alert");
    const auto& file_error = static_cast<const libtorrent::file_error_alert&>(alert);
    UPDATER_LOG_INFO("file error %d (%s)", file_error.error.value(), file_error.error.message().c_str());
    // Only a full disk is acted on; every other file error is just logged.
    if (!quelno::platform::is_disk_full(file_error.error))
        return;
    // Any torrent of the session, a seeded one too: the disk is shared.
    ask_torrent_disk_full_question();
}

void torrent_download::ask_torrent_disk_full_question() {
    // The session's downloading is stopped first, whenever a session exists, so the question is
    // asked with the transfer halted.
    if (m_session)
        stop_libtorrent_downloading();
    // The space info is filled before the message that carries it. The state is set before the
    // question, so the answer handler can tell whether anything moved it since.
    m_context.link().fill_not_enough_disk_space_info(error_torrent_download);
    if (!m_context.options().pipe_disabled)
        m_context.link().send_not_enough_disk_space_message();
    m_context.set_state(state_not_enough_disk_space);
    m_context.link().ask_question([this](bool yes) { on_torrent_disk_full_answer(yes); });
}

void torrent_download::on_torrent_disk_full_answer(bool yes) {
    if (!yes) {
        // A no fails the run only while the state is still the full-disk one. A stop or restart
        // that has moved the state in the meantime is left to stand.
        if (m_context.state() == state_not_enough_disk_space)
            m_context.set_state(state_failed);
        return;
    }
    // As for the direct download: a yes while the disk is as full as before
    // would meet the same shortage at once, over and over.
    if (m_context.link().free_space_grew()) {
        start_torrent_loading();
        return;
    }
    UPDATER_LOG_INFO("free space has not grown: trying again in 5 s");
    // This is the shared retry timer, which stop_by_timer cancels in the full-disk state, so a
    // stop during these 5 s ends the wait. The retry starts over at start_torrent_loading, which
    // tries a saved torrent first.
    m_context.retry_timer().arm(disk_full_retry_interval, [this](const boost::system::error_code& e) {
        if (!quelno::platform::is_operation_aborted(e))
            start_torrent_loading();
    });
}

}  // namespace brennamor_updater
