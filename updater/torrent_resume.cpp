// A torrent download's resume data: saved beside the package with its .torrent
// whenever the download stops in order, and read back to resume, to recognise a
// finished download, and to seed.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/write_resume_data.hpp>

#include "quelno/platform/files.h"
#include "updater/download_url.h"
#include "updater/log.h"
#include "updater/torrent_files.h"
#include "updater/updater.h"

namespace brennamor_updater {

namespace {

constexpr const char resume_suffix[] = ".fastresume";

bool write_whole_file(const std::string& path, const std::vector<char>& data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t wrote = ::write(fd, data.data() + done, data.size() - done);
        if (wrote <= 0)
            break;
        done += static_cast<std::size_t>(wrote);
    }
    return ::close(fd) == 0 && done == data.size();
}

}  // namespace

bool updater::async_save_torrent_resume_data(updater_state target) {
    UPDATER_LOG_INFO("async save torrent resume data");
    if (!m_download_torrent.is_valid())
        return false;
    set_state(state_saving_resume_data);
    m_target_state = target;
    m_download_torrent.save_resume_data();
    return true;
}

void updater::remove_saved_torrent(const std::string& package_path) {
    const std::string torrent_path = package_path + ".torrent";
    ::unlink(torrent_path.c_str());
    ::unlink((torrent_path + resume_suffix).c_str());
}

void updater::on_libtorrent_alert(const libtorrent::save_resume_data_alert& alert) {
    UPDATER_LOG_INFO("on libtorrent alert");
    const std::vector<char> resume = libtorrent::write_resume_data_buf(alert.params);
    const std::string torrent_path = m_downloaded_path + ".torrent";
    const std::string resume_path = torrent_path + resume_suffix;
    // No stale pair may outlive a save that goes wrong half-way.
    remove_saved_torrent(m_downloaded_path);
    if (m_torrent_file_data.size() > max_torrent_file_size) {
        report_error("%s", "Downloaded *.torrent file is too big");
    } else if (torrent_path.find("/torrent/") == std::string::npos) {
        report_error("%s", "Invalid torrent save path");
    } else if (!write_whole_file(torrent_path, m_torrent_file_data)) {
        ::unlink(torrent_path.c_str());
        report_error("Can't save torrent file %s", torrent_path.c_str());
    } else if (!write_whole_file(resume_path, resume)) {
        ::unlink(torrent_path.c_str());
        ::unlink(resume_path.c_str());
        report_error("Can't save torrent resume data %s", resume_path.c_str());
    }
    saving_torrent_resume_data_epilogue();
}

void updater::on_libtorrent_alert(const libtorrent::save_resume_data_failed_alert& alert) {
    UPDATER_LOG_INFO("on libtorrent alert");
    report_error("Torrent save resume data failed: %d (%s)", alert.error.value(), alert.error.message().c_str());
    saving_torrent_resume_data_epilogue();
}

void updater::saving_torrent_resume_data_epilogue() {
    UPDATER_LOG_INFO("saving torrent resume data epilogue, %u", static_cast<unsigned>(m_target_state));
    switch (m_target_state) {
    case state_downloading:
        end_restart_downloading();
        break;
    case state_download_complete:
        on_downloading_complete();
        break;
    case state_aborted:
        end_aborting();
        break;
    default:
        if (m_pipe.is_connected())
            report_error("Invalid target state after saving torrent resume data %d", static_cast<int>(m_target_state));
        set_state(state_failed);
        break;
    }
}

bool updater::load_resume_data(const std::string& path, std::vector<char>& data) {
    std::uint64_t size = 0;
    return read_bounded_file(path, 1, max_torrent_file_size, data, size) == bounded_read::ok;
}

bool updater::try_to_resume_saved_torrent() {
    UPDATER_LOG_INFO("try to resume saved torrent");
    const std::optional<std::string> name = file_name_of_url(m_response_text);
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
    m_torrent_file_data = std::move(torrent_bytes);
    add_download_torrent(info, &resume);
    return true;
}

bool updater::torrent_download_complete(const std::string& name) {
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
    const bounded_read resume_read = read_bounded_file(resume_path, 0, max_torrent_file_size, resume, size);
    if (resume_read == bounded_read::too_big) {
        report_error("Fastresume file is too big (limit is %llu): %llu",
                     static_cast<unsigned long long>(max_torrent_file_size), static_cast<unsigned long long>(size));
        return false;
    }
    if (resume_read != bounded_read::ok)
        return false;
    libtorrent::error_code error;
    const std::shared_ptr<libtorrent::torrent_info> info = parse_torrent(torrent_bytes, error);
    if (!info || check_torrent(*info, name + ".torrent").result != torrent_check::ok)
        return false;
    switch (resume_data_completion(resume, *info, error)) {
    case completion::decode_error:
        report_error("Error while loading torrent fast resume data: %d (%s)", error.value(), error.message().c_str());
        return false;
    case completion::finished:
        break;
    default:
        return false;
    }
    // The package's content is guarded by its signature at install; its length here.
    struct stat package {};
    if (::stat(package_path.c_str(), &package) != 0 ||
        static_cast<std::uint64_t>(package.st_size) != torrent_payload_size(*info))
        return false;
    m_downloaded_path = package_path;
    return true;
}

}  // namespace brennamor_updater
