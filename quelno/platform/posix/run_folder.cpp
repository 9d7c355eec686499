#include "quelno/platform/run_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "quelno/platform/files.h"
#include "quelno/platform/posix/random_suffix.h"
#include "quelno/platform/posix/transaction_journal.h"

namespace quelno::platform {

namespace {

using boost::system::error_code;

error_code last_error() noexcept { return {errno, boost::system::system_category()}; }
error_code error_of(int value) noexcept { return {value, boost::system::system_category()}; }

// The mode a run folder is born with, without the owner's write bit, and the
// one its run gives it once it holds the lock.
constexpr mode_t unlocked_mode = 0500;
constexpr mode_t locked_mode = 0700;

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

// Whether the change time lies at least limit in the past (one in the future does not).
bool changed_before(const struct stat& info, std::chrono::seconds limit) noexcept {
    timespec now {};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0)
        return false;
    return now.tv_sec - info.st_ctim.tv_sec >= limit.count();
}

}  // namespace

run_folder::~run_folder() { remove(); }

// The folder is made relative to the temporary folder opened and judged once,
// so it lands in the folder that was checked; the run's later work goes by
// path, which keeps leading there since no other user can rename entries in
// that folder (the folders above it are taken as given). Between mkdirat and
// flock the new folder has no lock, but also no write bit, and the clean-up of
// another run (remove_abandoned_run_folders) leaves such a young folder alone:
// so the folder is never removed under us. fchmod after flock gives the write
// bit to a folder already locked. Should the name still not lead to the folder
// locked (it can only if a clean-up took it after a stop of a minute or more),
// the run fails rather than work in a folder that is gone.
bool run_folder::create(const std::string& parent, error_code& error, trust_verdict* refusal) {
    remove();
    if (refusal != nullptr)
        *refusal = {};
    if (!create_folders(parent)) {
        error = last_error();
        if (!error)
            error = error_of(ENOTDIR);
        return false;
    }
    trust_verdict verdict;
    const file_handle folder = open_trusted_folder(parent, verdict, error);
    if (!verdict.trusted()) {
        if (refusal != nullptr)
            *refusal = verdict;
        error = error_of(EACCES);
        return false;
    }
    if (!folder.is_open())
        return false;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string suffix;
        if (!posix::random_suffix(suffix)) {
            error = last_error();
            return false;
        }
        const std::string name = run_folder_prefix + suffix;
        // A new folder under a fresh name: nothing someone made beforehand is ever used.
        if (::mkdirat(folder.get(), name.c_str(), unlocked_mode) != 0) {
            if (errno == EEXIST)
                continue;
            error = last_error();
            return false;
        }
        file_handle lock(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
        struct stat locked {};
        struct stat named {};
        if (!lock.is_open() || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0 || ::fchmod(lock.get(), locked_mode) != 0 ||
            ::fstat(lock.get(), &locked) != 0) {
            error = last_error();
            ::unlinkat(folder.get(), name.c_str(), AT_REMOVEDIR);
            return false;
        }
        if (::fstatat(folder.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != locked.st_dev ||
            named.st_ino != locked.st_ino) {
            error = error_of(ENOENT);
            return false;
        }
        m_path = parent + "/" + name;
        m_lock = lock.release();
        error.clear();
        return true;
    }
    error = error_of(EEXIST);
    return false;
}

void run_folder::remove() noexcept {
    if (m_lock < 0)
        return;
    remove_tree(m_path);
    ::close(m_lock);
    m_lock = -1;
    m_path.clear();
}

unsigned remove_abandoned_run_folders(const std::string& parent, std::chrono::seconds birth_limit) noexcept {
    // Only where no one else can swap a folder for another between its check and its removal.
    trust_verdict verdict;
    error_code error;
    const file_handle folder = open_trusted_folder(parent, verdict, error);
    if (!folder.is_open())
        return 0;
    const int listed = ::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = listed < 0 ? nullptr : ::fdopendir(listed);
    if (listing == nullptr) {
        if (listed >= 0)
            ::close(listed);
        return 0;
    }
    std::vector<std::string> candidates;
    while (const dirent* entry = ::readdir(listing))
        if (is_run_folder_name(entry->d_name))
            candidates.emplace_back(entry->d_name);
    ::closedir(listing);
    unsigned removed = 0;
    for (const std::string& name : candidates) {
        const file_handle lock(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
        struct stat info {};
        if (!lock.is_open() || ::fstat(lock.get(), &info) != 0)
            continue;
        if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
            continue;  // another user's, or not made by a run of ours
        // Without its write bit: a run may have just made it and not yet locked it.
        if ((info.st_mode & S_IWUSR) == 0 && !changed_before(info, birth_limit))
            continue;
        // A run that is alive holds its lock.
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        // One killed before its birth ended is empty but unwritable; made writable, it can go as any other.
        ::fchmod(lock.get(), locked_mode);
        remove_tree(parent + "/" + name);
        ++removed;
    }
    return removed;
}

namespace {

// The run folder that path lies inside, as written ("" when none).
std::string run_folder_around(const std::string& path) {
    if (path.empty() || path[0] != '/' || journal::has_dot_component(path))
        return {};
    const std::string marker = std::string("/") + run_folder_prefix;
    for (std::size_t at = path.find(marker); at != std::string::npos; at = path.find(marker, at + 1)) {
        const std::size_t end = path.find('/', at + 1);
        if (end == std::string::npos)
            return {};  // the folder itself, nothing inside it
        if (is_run_folder_name(path.substr(at + 1, end - at - 1)))
            return path.substr(0, end);
    }
    return {};
}

}  // namespace

bool is_inside_own_run_folder(const std::string& path) noexcept {
    const std::string folder = run_folder_around(path);
    return !folder.empty() && is_private_folder(folder);
}

bool is_inside_vanished_run_folder(const std::string& path) noexcept {
    const std::string folder = run_folder_around(path);
    struct stat info {};
    return !folder.empty() && ::lstat(folder.c_str(), &info) != 0 && errno == ENOENT;
}

}  // namespace quelno::platform
