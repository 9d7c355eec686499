#include "quelno/platform/replacing_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "quelno/platform/posix/confined_paths.h"
#include "quelno/platform/posix/transaction_journal.h"

namespace quelno::platform {

namespace {

using boost::system::error_code;

// Six letters or digits, different for every attempt.
std::string random_suffix() {
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[6] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        // Unique enough with O_EXCL and retries: the attempt counter changes it.
        static unsigned counter = 0;
        const unsigned seed = static_cast<unsigned>(::getpid()) * 2654435761u + ++counter;
        for (std::size_t i = 0; i < sizeof bytes; ++i)
            bytes[i] = static_cast<unsigned char>(seed >> (4 * i));
    }
    std::string suffix;
    for (const unsigned char byte : bytes)
        suffix += letters[byte % (sizeof letters - 1)];
    return suffix;
}

// A temporary is born without its owner's write bit and gets it (with the
// rest of its bits) only once its writer holds the lock: the clean-up of
// temporaries that killed runs left takes an unlocked one without that bit
// for one still being born, unless it is old.
constexpr mode_t unborn_mode = 0400;

// The process's umask, read without changing it (umask() would, for a moment,
// for every thread).
mode_t process_umask() noexcept {
    static const mode_t mask = [] {
        mode_t value = 022;
        if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
            char line[256];
            while (std::fgets(line, sizeof line, status) != nullptr)
                if (std::strncmp(line, "Umask:", 6) == 0) {
                    value = static_cast<mode_t>(std::strtoul(line + 6, nullptr, 8) & 0777);
                    break;
                }
            std::fclose(status);
        }
        return value;
    }();
    return mask;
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

bool is_abandoned(int file, std::chrono::seconds birth_limit) noexcept {
    struct stat info {};
    if (::fstat(file, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
        return false;
    // A live writer holds the lock.
    if (::flock(file, LOCK_EX | LOCK_NB) != 0)
        return false;
    timespec now {};
    const bool old = ::clock_gettime(CLOCK_REALTIME, &now) == 0 && now.tv_sec - info.st_ctim.tv_sec >= birth_limit.count();
    return (info.st_mode & S_IWUSR) != 0 || old;
}

// Sweeps one folder and those below it, never through a link.
unsigned sweep_partial_files(int folder, unsigned depth, std::chrono::seconds birth_limit) noexcept {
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
                    removed += sweep_partial_files(below, depth + 1, birth_limit);
                ::close(below);
                continue;
            }
        }
        if (!is_partial_name(name) || (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN))
            continue;
        const int file = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (file < 0)
            continue;
        if (is_abandoned(file, birth_limit) && ::unlinkat(folder, name, 0) == 0)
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
    const bool replaces = ::fstatat(m_folder.get(), m_name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (replaces && options.only_over_a_file && !S_ISREG(existing.st_mode)) {
        error = error_code(S_ISLNK(existing.st_mode) ? ELOOP : EINVAL, boost::system::system_category());
        return false;
    }
    if (mode == replaced_file_mode)
        mode = replaces && S_ISREG(existing.st_mode) ? static_cast<int>(existing.st_mode & 0777) : default_file_mode;
    for (int attempt = 0; attempt < 100; ++attempt) {
        m_temporary_name = m_name + partial_file_marker + random_suffix();
        // O_EXCL: a name someone else made (a link included) is never opened.
        m_file = ::openat(m_folder.get(), m_temporary_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                          unborn_mode);
        if (m_file >= 0)
            break;
        if (errno != EEXIST) {
            error = journal::last_error();
            return false;
        }
    }
    if (m_file < 0) {
        error = error_code(EEXIST, boost::system::system_category());
        return false;
    }
    m_temporary = journal::folder_of(target) + "/" + m_temporary_name;
    m_pending = true;
    // Held while the file is ours to finish: the clean-up of temporaries that
    // killed runs left passes over a locked one.
    const mode_t bits = mode == default_file_mode ? 0644 & ~process_umask() : static_cast<mode_t>(mode & 0777);
    if (::flock(m_file, LOCK_EX | LOCK_NB) != 0 || ::fchmod(m_file, bits) != 0) {
        error = journal::last_error();
        discard();
        return false;
    }
    error.clear();
    return true;
}

bool replacing_file::commit(error_code& error) {
    if (!m_pending || m_file < 0) {
        error = error_code(EBADF, boost::system::system_category());
        return false;
    }
    {
        const bool synced = m_options.without_sync || ::fsync(m_file) == 0;
        if (!synced)
            error = journal::last_error();
        const bool closed = ::close(m_file) == 0;
        if (!closed && synced)
            error = journal::last_error();
        m_file = -1;
        if (!synced || !closed) {
            discard();
            return false;
        }
    }
    journal::fault_point(transaction_step::replace);
    if (::renameat(m_folder.get(), m_temporary_name.c_str(), m_folder.get(), m_name.c_str()) != 0) {
        error = journal::last_error();
        discard();
        return false;
    }
    m_pending = false;
    if (!m_options.without_sync) {
        const int folder = ::openat(m_folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
            ::fsync(folder);
            ::close(folder);
        }
    }
    m_folder.reset();
    error.clear();
    return true;
}

void replacing_file::discard() noexcept {
    if (m_file >= 0)
        ::close(m_file);
    m_file = -1;
    if (m_pending)
        ::unlinkat(m_folder.get(), m_temporary_name.c_str(), 0);
    m_pending = false;
    m_folder.reset();
}

unsigned remove_abandoned_partial_files(const std::string& folder, std::chrono::seconds birth_limit) noexcept {
    const int top = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0)
        return 0;
    const unsigned removed = sweep_partial_files(top, 0, birth_limit);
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
