#include "quelno/platform/run_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "quelno/platform/files.h"

namespace quelno::platform {

namespace {

using boost::system::error_code;

error_code last_error() noexcept { return {errno, boost::system::system_category()}; }

// A folder of ours that no one else may enter or change; not a link.
bool is_private_folder(const std::string& path) noexcept {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & 077) == 0;
}

bool is_run_folder_name(const std::string& name) noexcept {
    const std::size_t prefix = std::strlen(run_folder_prefix);
    return name.size() == prefix + 6 && name.compare(0, prefix, run_folder_prefix) == 0;
}

void remove_tree(const std::string& path) noexcept {
    std::error_code ignored;
    // remove_all removes links themselves and does not descend through them.
    std::filesystem::remove_all(path, ignored);
}

}  // namespace

run_folder::~run_folder() { remove(); }

bool run_folder::create(const std::string& parent, error_code& error) {
    remove();
    if (!create_folders(parent)) {
        error = last_error();
        if (!error)
            error = error_code(ENOTDIR, boost::system::system_category());
        return false;
    }
    std::string name = parent + "/" + run_folder_prefix + "XXXXXX";
    // mkdtemp: a new folder of mode 0700 under a random name; nothing someone
    // else made beforehand is ever used.
    if (::mkdtemp(name.data()) == nullptr) {
        error = last_error();
        return false;
    }
    m_lock = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (m_lock < 0 || ::flock(m_lock, LOCK_EX | LOCK_NB) != 0) {
        error = last_error();
        if (m_lock >= 0)
            ::close(m_lock);
        m_lock = -1;
        ::rmdir(name.c_str());
        return false;
    }
    m_path = name;
    error.clear();
    return true;
}

void run_folder::remove() noexcept {
    if (m_lock < 0)
        return;
    remove_tree(m_path);
    ::close(m_lock);
    m_lock = -1;
    m_path.clear();
}

unsigned remove_abandoned_run_folders(const std::string& parent) noexcept {
    DIR* folder = ::opendir(parent.c_str());
    if (folder == nullptr)
        return 0;
    std::vector<std::string> candidates;
    while (const dirent* entry = ::readdir(folder))
        if (is_run_folder_name(entry->d_name))
            candidates.push_back(parent + "/" + entry->d_name);
    ::closedir(folder);
    unsigned removed = 0;
    for (const std::string& candidate : candidates) {
        if (!is_private_folder(candidate))
            continue;  // another user's, or not made by a run of ours
        const int lock = ::open(candidate.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (lock < 0)
            continue;
        // A run that is alive holds its lock.
        if (::flock(lock, LOCK_EX | LOCK_NB) == 0) {
            remove_tree(candidate);
            ++removed;
        }
        ::close(lock);
    }
    return removed;
}

bool is_inside_own_run_folder(const std::string& path) noexcept {
    if (path.empty() || path[0] != '/')
        return false;
    std::size_t start = 1;
    bool inside = false;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string component = path.substr(start, end - start);
        if (component == "." || component == "..")
            return false;
        if (!inside && is_run_folder_name(component) && end < path.size()) {
            if (!is_private_folder(path.substr(0, end)))
                return false;
            inside = true;
        }
        start = end + 1;
    }
    return inside;
}

}  // namespace quelno::platform
