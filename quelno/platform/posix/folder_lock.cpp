/*
 * Takes an exclusive flock that does not wait, on a lock file inside a folder, and creates the
 * file when it is missing. The file is opened relative to an O_PATH handle of the folder and is
 * moved into m_file only once it is locked. While a lock is held, another try_take returns taken
 * without opening anything.
 */
#include "quelno/platform/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

namespace quelno::platform {

folder_lock::outcome folder_lock::try_take(const std::string& folder, boost::system::error_code& error) noexcept {
    error.clear();
    if (held())
        return outcome::taken;
    // If the folder cannot be opened, file is constructed from -1 and the check below reports
    // errno.
    const file_handle place(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // O_NOFOLLOW and O_NONBLOCK: a link or a FIFO planted under the name is
    // neither followed nor waited on; the file is never written.
    file_handle file(place.is_open() ? ::openat(place.get(), folder_lock_name,
                                                O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644)
                                     : -1);
    struct stat info {};
    if (!file.is_open() || ::fstat(file.get(), &info) != 0) {
        error.assign(errno, boost::system::system_category());
        return outcome::failed;
    }
    // Anything other than a regular file under the name, such as a FIFO, is refused with EINVAL.
    if (!S_ISREG(info.st_mode)) {
        error.assign(EINVAL, boost::system::system_category());
        return outcome::failed;
    }
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        // EWOULDBLOCK means another open file holds the lock. That is not an error, so error stays
        // clear.
        if (errno == EWOULDBLOCK)
            return outcome::held_elsewhere;
        error.assign(errno, boost::system::system_category());
        return outcome::failed;
    }
    m_file = std::move(file);
    return outcome::taken;
}

}  // namespace quelno::platform
