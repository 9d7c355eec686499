#include "quelno/platform/replacing_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "quelno/platform/posix/confined_paths.h"
#include "quelno/platform/posix/random_suffix.h"
#include "quelno/platform/posix/transaction_journal.h"

namespace quelno::platform {

namespace {

using boost::system::error_code;

// Different for every attempt: unguessable where the system gives random
// bytes, and unique enough anyway with O_EXCL and retries.
std::string temporary_suffix() {
    std::string suffix;
    if (!posix::random_suffix(suffix)) {
        static unsigned counter = 0;
        char digits[16];
        std::snprintf(digits, sizeof digits, "%06u", (static_cast<unsigned>(::getpid()) * 2654435761u + ++counter) % 1000000u);
        suffix = digits;
    }
    return suffix;
}

// Gives the unnamed file the name, without replacing anything there (linkat
// through /proc: linking a descriptor itself needs a privilege). False with
// errno.
bool link_unnamed(int file, int folder, const std::string& name) noexcept {
    const std::string self = "/proc/self/fd/" + std::to_string(file);
    return ::linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

bool is_partial_name(const char* name) noexcept {
    const char* marker = std::strstr(name, partial_file_marker);
    if (marker == nullptr || marker == name)
        return false;
    const char* suffix = marker + std::strlen(partial_file_marker);
    if (std::strlen(suffix) != 6)
        return is_partial_name(marker + 1);
    for (const char* c = suffix; *c != '\0'; ++c)
        if (!std::isalnum(static_cast<unsigned char>(*c)))
            return false;
    return true;
}

bool is_abandoned(int file) noexcept {
    struct stat info {};
    // A live writer holds the lock.
    return ::fstat(file, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
           ::flock(file, LOCK_EX | LOCK_NB) == 0;
}

// Gives the unnamed file its temporary name beside the target.
bool name_unnamed(int file, int folder, std::string& name, const std::string& base, error_code& error) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = base + partial_file_marker + temporary_suffix();
        if (link_unnamed(file, folder, name))
            return true;
        if (errno != EEXIST) {
            error = journal::last_error();
            return false;
        }
    }
    error = error_code(EEXIST, boost::system::system_category());
    return false;
}

// Sweeps one folder and those below it, never through a link.
unsigned sweep_partial_files(int folder, unsigned depth) noexcept {
    constexpr unsigned max_depth = 64;
    const int listing = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    DIR* entries = listing >= 0 ? ::fdopendir(listing) : nullptr;
    if (entries == nullptr) {
        if (listing >= 0)
            ::close(listing);
        return 0;
    }
    unsigned removed = 0;
    while (const dirent* entry = ::readdir(entries)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) {
            const int below = ::openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (below >= 0) {
                if (depth < max_depth)
                    removed += sweep_partial_files(below, depth + 1);
                ::close(below);
                continue;
            }
        }
        if (!is_partial_name(name) || (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN))
            continue;
        const int file = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (file < 0)
            continue;
        if (is_abandoned(file) && ::unlinkat(folder, name, 0) == 0)
            ++removed;
        ::close(file);
    }
    ::closedir(entries);
    return removed;
}

}  // namespace

replacing_file::~replacing_file() { discard(); }

bool replacing_file::open(const std::string& target, int mode, error_code& error, const replacing_options& options) {
    discard();
    m_target = target;
    m_options = options;
    confined::parent_folder parent;
    if (!confined::open_parent(target, parent, error))
        return false;
    m_folder = std::move(parent.folder);
    m_name = std::move(parent.name);
    struct stat existing {};
    const bool replaces = ::fstatat(m_folder->get(), m_name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    m_replaces = replaces;
    if (replaces && options.only_over_a_file && !S_ISREG(existing.st_mode)) {
        error = error_code(S_ISLNK(existing.st_mode) ? ELOOP : EINVAL, boost::system::system_category());
        return false;
    }
    if (mode == replaced_file_mode)
        mode = replaces && S_ISREG(existing.st_mode) ? static_cast<int>(existing.st_mode & 0777) : default_file_mode;
    // Unnamed until whole where the file system allows it: a kill while it
    // is written leaves nothing behind. Elsewhere it is made under its
    // temporary name at once.
    m_file = ::openat(m_folder->get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
    m_unnamed = m_file >= 0;
    for (int attempt = 0; attempt < 100 && m_file < 0; ++attempt) {
        m_temporary_name = m_name + partial_file_marker + temporary_suffix();
        // O_EXCL: a name someone else made (a link included) is never opened.
        m_file = ::openat(m_folder->get(), m_temporary_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          0644);
        if (m_file < 0 && errno != EEXIST) {
            error = journal::last_error();
            return false;
        }
        m_pending = m_file >= 0;
    }
    if (m_file < 0) {
        error = error_code(EEXIST, boost::system::system_category());
        return false;
    }
    if (m_unnamed)
        m_temporary_name = m_name + partial_file_marker + "XXXXXX";  // for messages until it is named
    m_temporary = journal::folder_of(target) + "/" + m_temporary_name;
    // A named temporary is locked until the result has its place: the
    // clean-up of temporaries that killed runs left passes over a locked one.
    if (m_pending)
        ::flock(m_file, LOCK_EX | LOCK_NB);
    if (mode != default_file_mode && ::fchmod(m_file, static_cast<mode_t>(mode & 0777)) != 0) {
        error = journal::last_error();
        discard();
        return false;
    }
    error.clear();
    return true;
}

bool replacing_file::commit(error_code& error) {
    if (m_file < 0 || (!m_pending && !m_unnamed)) {
        error = error_code(EBADF, boost::system::system_category());
        return false;
    }
    if (!m_options.without_sync && ::fsync(m_file) != 0) {
        error = journal::last_error();
        discard();
        return false;
    }
    // Test kills come once, before the result takes the target's place.
    bool fault_point_passed = false;
    if (m_unnamed && !m_replaces) {
        // Nothing to replace: the whole file takes the target's name at once,
        // unless a file took it meanwhile (then it is replaced as any other).
        journal::fault_point(transaction_step::replace);
        fault_point_passed = true;
        if (link_unnamed(m_file, m_folder->get(), m_name)) {
            finish();
            return true;
        }
        if (errno != EEXIST) {
            error = journal::last_error();
            discard();
            return false;
        }
    }
    if (m_unnamed) {
        ::flock(m_file, LOCK_EX | LOCK_NB);  // before it has a name, see open
        if (!name_unnamed(m_file, m_folder->get(), m_temporary_name, m_name, error)) {
            discard();
            return false;
        }
        m_unnamed = false;
        m_pending = true;
        m_temporary = journal::folder_of(m_target) + "/" + m_temporary_name;
    } else {
        // A named temporary is closed before it takes the target's place: a
        // close that fails (on a network file system) may be the first sign
        // that the data did not all arrive.
        const bool closed = ::close(m_file) == 0;
        m_file = -1;
        if (!closed) {
            error = journal::last_error();
            discard();
            return false;
        }
    }
    if (!fault_point_passed)
        journal::fault_point(transaction_step::replace);
    if (::renameat(m_folder->get(), m_temporary_name.c_str(), m_folder->get(), m_name.c_str()) != 0) {
        error = journal::last_error();
        discard();
        return false;
    }
    finish();
    error.clear();
    return true;
}

// The result has its place: the lock goes with the descriptor, and the new
// name reaches the disk unless syncs are skipped.
void replacing_file::finish() noexcept {
    m_pending = false;
    m_unnamed = false;
    if (m_file >= 0)
        ::close(m_file);
    m_file = -1;
    if (!m_options.without_sync) {
        const int folder = ::openat(m_folder->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
            ::fsync(folder);
            ::close(folder);
        }
    }
    m_folder.reset();
}

void replacing_file::discard() noexcept {
    if (m_pending)
        ::unlinkat(m_folder ? m_folder->get() : -1, m_temporary_name.c_str(), 0);
    if (m_file >= 0)
        ::close(m_file);
    m_file = -1;
    m_pending = false;
    m_unnamed = false;
    m_folder.reset();
}

unsigned remove_abandoned_partial_files(const std::string& folder) noexcept {
    const int top = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0)
        return 0;
    const unsigned removed = sweep_partial_files(top, 0);
    ::close(top);
    return removed;
}

int permission_bits(const std::string& path) noexcept {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 0777) : -1;
}

int permission_bits(int descriptor) noexcept {
    struct stat info {};
    return ::fstat(descriptor, &info) == 0 ? static_cast<int>(info.st_mode & 0777) : -1;
}

}  // namespace quelno::platform
