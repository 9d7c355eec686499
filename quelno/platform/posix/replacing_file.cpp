#include "quelno/platform/replacing_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
                          0644);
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

int permission_bits(const std::string& path) noexcept {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 0777) : -1;
}

int permission_bits(int descriptor) noexcept {
    struct stat info {};
    return ::fstat(descriptor, &info) == 0 ? static_cast<int>(info.st_mode & 0777) : -1;
}

}  // namespace quelno::platform
