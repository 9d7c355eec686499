/*
 * Crash-path file helpers that create the folders a report path needs and copy one file to
 * another, using only system calls, stack buffers and the descriptor writer. make_parent_folders
 * works on a stack copy of the path cut at its last '/' and makes each missing level from the top
 * down. copy_file_contents streams the bytes in 4096-byte chunks.
 */
#include "quelno/debug/report_files.h"

#include "quelno/platform/fd_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quelno::debug {

namespace {

constexpr std::size_t path_size = 4096;

bool is_folder(const char* path) {
    struct stat status{};
    return ::stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

bool make_parent_folders(const char* path) noexcept {
    char folder[path_size];
    const std::size_t length = std::strlen(path);
    // The copy needs room for the terminator, so a path of 4096 or more bytes is refused.
    if (length >= sizeof folder)
        return false;
    std::memcpy(folder, path, length + 1);
    char* last = std::strrchr(folder, '/');
    if (last == nullptr)
        return true;  // a name in the working folder
    if (last == folder)
        return true;  // the root
    *last = '\0';
    if (is_folder(folder))
        return true;
    // Each missing level from the top down.
    for (char* slash = std::strchr(folder + 1, '/');; slash = std::strchr(slash + 1, '/')) {
        if (slash != nullptr)
            *slash = '\0';
        // EEXIST is allowed, for levels that already exist. The final is_folder check catches a
        // level that exists but is not a folder.
        if (::mkdir(folder, 0755) != 0 && errno != EEXIST)
            return false;
        if (slash == nullptr)
            break;
        *slash = '/';
    }
    return is_folder(folder);
}

bool copy_file_contents(const char* from, const char* to) noexcept {
    const int source = ::open(from, O_RDONLY | O_CLOEXEC);
    if (source < 0)
        return false;
    const int target = ::open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (target < 0) {
        ::close(source);
        return false;
    }
    bool ok = true;
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(source, chunk, sizeof chunk);
        // A read cut short by a signal is retried. A result of 0 ends the copy with success, and a
        // negative result fails it.
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        if (!platform::write_fully(target, chunk, static_cast<std::size_t>(got))) {
            ok = false;
            break;
        }
    }
    ::close(source);
    // The target's close result counts, since close can report the failure of an earlier write.
    if (::close(target) != 0)
        ok = false;
    return ok;
}

}  // namespace quelno::debug
