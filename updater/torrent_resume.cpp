// A torrent download's resume data: saved beside the package with its .torrent
// whenever the download stops in order, and every 30 s and 5 % while it runs,
// and read back to resume, to recognise a finished download, and to seed.

#include <libtorrent/alert_types.hpp>
#include <libtorrent/write_resume_data.hpp>

#include "quelno/platform/fd_io.h"
#include "quelno/platform/file_handle.h"
#include "quelno/platform/files.h"
#include "quelno/platform/replacing_file.h"
#include "updater/download_url.h"
#include "updater/log.h"
#include "updater/torrent_files.h"
#include "updater/launcher_link.h"
#include "updater/part_context.h"
#include "updater/resume_suffix.h"
#include "updater/torrent_download.h"

namespace brennamor_updater {

namespace {

// These two measures are used together in save_resume_data_periodically: a save is due after 30 s
// or after another twentieth of m_torrent_total has arrived, whichever comes first.
constexpr auto periodic_save_interval = std::chrono::seconds(30);
constexpr std::uint64_t periodic_save_share = 20;  // a twentieth: every 5 %

// Written whole beside path and renamed over it: a kill while writing leaves
// the file before, never half of one.
bool write_whole_file(const std::string& path, const std::vector<char>& data) {
    // The && chain stops at the first failure, so commit is reached only after every byte is
    // written; without commit the file at path is left as it was.
    quelno::platform::replacing_file file;
    boost::system::error_code error;
    return file.open(path, quelno::platform::default_file_mode, error) &&
           quelno::platform::write_fully(file.descriptor(), data.data(), data.size()) && file.commit(error);
}

}  // namespace

// Each request raises the counter, and exactly one of the two alert handlers lowers it again; the
// save time is stamped on every request, stop saves included, so the 30 s period counts again from
// any save.
void torrent_download::request_resume_data() {
    ++m_resume_saves_pending;
    m_last_resume_save = std::chrono::steady_clock::now();
    // What libtorrent holds in memory reaches the disk before the data that
    // says the pieces are there: a power loss must not make them a lie.
    m_download_torrent.save_resume_data(libtorrent::torrent_handle::flush_disk_cache);
}

// Returns false with the state unchanged when there is no download; otherwise the epilogue runs
// from an alert handler once the counter of outstanding saves falls back to zero.
bool torrent_download::async_save_torrent_resume_data(updater_state target) {
    UPDATER_LOG_INFO("async save torrent resume data");
    if (!m_download_torrent.is_valid())
        return false;
    m_context.set_state(state_saving_resume_data);
    m_context.set_target_state(target);
    request_resume_data();
    return true;
}

void torrent_download::save_resume_data_periodically(std::uint64_t bytes_done) {
    // While a save is outstanding no other is asked for, so at most one periodic request is in
    // flight at a time.
    if (m_context.state() != state_downloading || !m_download_torrent.is_valid() || m_resume_saves_pending > 0)
        return;
    const auto now = std::chrono::steady_clock::now();
    // For a 2,000,000,000-byte download a twentieth is 100,000,000, so after a save at 300,000,000
    // the next falls due at 400,000,000 or 30 s later; below 20 bytes in total the share is 0 and
    // only the check for new bytes below holds saves back.
    const bool due = now - m_last_resume_save >= periodic_save_interval ||
                     bytes_done >= m_bytes_at_last_resume_save + m_torrent_total / periodic_save_share;
    // A stalled download whose byte count has not moved since the last save is not saved again,
    // however much time has passed.
    if (!due || bytes_done == m_bytes_at_last_resume_save)
        return;
    UPDATER_LOG_INFO("saving resume data at %llu of %llu bytes", static_cast<unsigned long long>(bytes_done),
                     static_cast<unsigned long long>(m_torrent_total));
    m_bytes_at_last_resume_save = bytes_done;
    request_resume_data();
}

void torrent_download::remove_saved_torrent(const std::string& package_path) {
    const std::string torrent_path = package_path + ".torrent";
    boost::system::error_code ignored;
    // Errors are ignored, so a package with neither file saved beside it is not an error.
    quelno::platform::remove_file(torrent_path, ignored);
    quelno::platform::remove_file(torrent_path + resume_suffix, ignored);
}

void torrent_download::on_libtorrent_alert(const libtorrent::save_resume_data_alert& alert) {
    UPDATER_LOG_INFO("on libtorrent alert");
    // Guarded so that an alert arriving with no request counted cannot wrap the counter below
    // zero.
    if (m_resume_saves_pending > 0)
        --m_resume_saves_pending;
    // During a stop, failures go to the launcher as errors; during a periodic save they are only
    // logged and the download goes on.
    const bool stopping = m_context.state() == state_saving_resume_data;
    // Stamped with the package as it lies now: the pieces it names are on disk.
    const std::optional<package_stamp> stamp = stamp_of_package(m_context.download().downloaded_path);
    const std::vector<char> resume =
        stamp ? stamped_resume_data(alert.params, *stamp) : libtorrent::write_resume_data_buf(alert.params);
    const std::string torrent_path = m_context.download().downloaded_path + ".torrent";
    const std::string resume_path = torrent_path + resume_suffix;
    // Each file is replaced whole, the .torrent (always the same bytes) first:
    // a save that fails or is killed half-way leaves the pair of the save before.
    char problem[max_error_text_length + 1] = "";
    // The readers refuse any .torrent larger than max_torrent_file_size, so one that large is not
    // written, since it could not be read back to resume.
    if (m_torrent_file_data.size() > max_torrent_file_size)
        std::snprintf(problem, sizeof problem, "%s", "Downloaded *.torrent file is too big");
    else if (torrent_path.find("/torrent/") == std::string::npos)
        std::snprintf(problem, sizeof problem, "%s", "Invalid torrent save path");
    else if (!write_whole_file(torrent_path, m_torrent_file_data))
        std::snprintf(problem, sizeof problem, "Can't save torrent file %s", torrent_path.c_str());
    else if (!write_whole_file(resume_path, resume))
        std::snprintf(problem, sizeof problem, "Can't save torrent resume data %s", resume_path.c_str());
    if (problem[0] != '\0') {
        if (stopping)
            m_context.link().report_error("%s", problem);
        else
            UPDATER_LOG_WARNING("%s", problem);
    } else if (!stopping) {
        UPDATER_LOG_INFO("resume data saved at %llu bytes", static_cast<unsigned long long>(m_bytes_at_last_resume_save));
    }
    // A stop waits for the last save it asked for.
    if (stopping && m_resume_saves_pending == 0)
        saving_torrent_resume_data_epilogue();
}

void torrent_download::on_libtorrent_alert(const libtorrent::save_resume_data_failed_alert& alert) {
    UPDATER_LOG_INFO("on libtorrent alert");
    if (m_resume_saves_pending > 0)
        --m_resume_saves_pending;
    // Outside a stop the failure is only logged, and the download carries on with the pair of
    // files last saved.
    if (m_context.state() != state_saving_resume_data) {
        UPDATER_LOG_WARNING("Torrent save resume data failed: %d (%s)", alert.error.value(),
                            alert.error.message().c_str());
        return;
    }
    m_context.link().report_error("Torrent save resume data failed: %d (%s)", alert.error.value(), alert.error.message().c_str());
    if (m_resume_saves_pending == 0)
        saving_torrent_resume_data_epilogue();
}

void torrent_download::saving_torrent_resume_data_epilogue() {
    UPDATER_LOG_INFO("saving torrent resume data epilogue, %u", static_cast<unsigned>(m_context.target_state()));
    // The stored target chooses how the run goes on; any target other than the three handled fails
    // the run, and the launcher is told only when the link is connected.
    switch (m_context.target_state()) {
    case state_downloading:
        m_context.end_restart_downloading();
        break;
    case state_download_complete:
        m_context.on_downloading_complete();
        break;
    case state_aborted:
        m_context.end_aborting();
        break;
    default:
        if (m_context.link().connected())
            m_context.link().report_error("Invalid target state after saving torrent resume data %d", static_cast<int>(m_context.target_state()));
        m_context.set_state(state_failed);
        break;
    }
}

bool torrent_download::load_resume_data(const std::string& path, std::vector<char>& data) {
    std::uint64_t size = 0;
    // A minimum of 1 refuses an empty resume file here; the size that is learnt is not used.
    return read_bounded_file(path, 1, max_torrent_file_size, data, size) == bounded_read::ok;
}

// The name comes from the URL in the version answer; false leaves no torrent added, and the
// .torrent and resume file must both be readable for anything to be resumed.
bool torrent_download::try_to_resume_saved_torrent() {
    UPDATER_LOG_INFO("try to resume saved torrent");
    const std::optional<std::string> name = file_name_of_url(m_context.download().response_text);
    const std::string folder = torrent_folder();
    if (!name || quelno::platform::query_path(folder) != quelno::platform::path_kind::directory)
        return false;
    const std::string torrent_path = folder + "/" + *name;
    std::vector<char> torrent_bytes;
    std::vector<char> resume;
    std::uint64_t size = 0;
    if (read_bounded_file(torrent_path, 1, max_torrent_file_size, torrent_bytes, size) != bounded_read::ok ||
        !load_resume_data(torrent_path + resume_suffix, resume))
        return false;
    libtorrent::error_code error;
    const std::shared_ptr<libtorrent::torrent_info> info = parse_torrent(torrent_bytes, error);
    if (!info || !validate_torrent(*info, *name, true))
        return false;
    // Kept so that every later resume save rewrites these same .torrent bytes beside the package.
    m_torrent_file_data = std::move(torrent_bytes);
    add_download_torrent(info, &resume);
    return true;
}

bool torrent_download::torrent_download_complete(const std::string& name) {
    const std::string package_path = torrent_folder() + "/" + name;
    const std::string torrent_path = package_path + ".torrent";
    const std::string resume_path = torrent_path + resume_suffix;
    if (quelno::platform::query_path(package_path) != quelno::platform::path_kind::file)
        return false;
    std::vector<char> torrent_bytes;
    std::vector<char> resume;
    std::uint64_t size = 0;
    if (read_bounded_file(torrent_path, 1, max_torrent_file_size, torrent_bytes, size) != bounded_read::ok)
        return false;
    // A minimum of 0 lets an empty resume file read as ok; resume_data_completion then gives
    // not_a_dictionary, and this returns false without any report.
    const bounded_read resume_read = read_bounded_file(resume_path, 0, max_torrent_file_size, resume, size);
    if (resume_read == bounded_read::too_big) {
        m_context.link().report_error("Fastresume file is too big (limit is %llu): %llu",
                     static_cast<unsigned long long>(max_torrent_file_size), static_cast<unsigned long long>(size));
        return false;
    }
    if (resume_read != bounded_read::ok)
        return false;
    libtorrent::error_code error;
    const std::shared_ptr<libtorrent::torrent_info> info = parse_torrent(torrent_bytes, error);
    // The name passed is the package's name plus ".torrent", so the torrent's single file must be
    // named after the package itself, ASCII case aside.
    if (!info || check_torrent(*info, name + ".torrent").result != torrent_check::ok)
        return false;
    // Only an undecodable file is reported to the launcher; unfinished data or a non-dictionary
    // gives false without a report.
    switch (resume_data_completion(resume, *info, error)) {
    case completion::decode_error:
        m_context.link().report_error("Error while loading torrent fast resume data: %d (%s)", error.value(), error.message().c_str());
        return false;
    case completion::finished:
        break;
    default:
        return false;
    }
    // Finished by the word of resume data written for another file, or for
    // this one before it changed: libtorrent checks it instead.
    if (!pieces_believable(resume_path, resume, package_path, stamp_match::exact)) {
        UPDATER_LOG_INFO("the resume data was not written for %s as it is now", package_path.c_str());
        return false;
    }
    // The package's content is guarded by its signature at install; its length here.
    quelno::platform::file_status package;
    // With padding left out of the count, a package of 1000 bytes passes only against a payload
    // sum of 1000.
    if (!quelno::platform::status_of(package_path, package) || package.size != torrent_payload_size(*info))
        return false;
    // downloaded_path is set only when every check has passed.
    m_context.download().downloaded_path = package_path;
    return true;
}

}  // namespace brennamor_updater
