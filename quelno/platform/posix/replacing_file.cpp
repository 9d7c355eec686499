#include "quelno/platform/replacing_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

bool replacing_file::open(const std::string& target, int mode, error_code& error) {
    discard();
    m_target = target;
    for (int attempt = 0; attempt < 100; ++attempt) {
        m_temporary = target + ".partial-" + random_suffix();
        // O_EXCL: a name someone else made (a link included) is never opened.
        m_file = ::open(m_temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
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
    m_pending = true;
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
        const bool synced = ::fsync(m_file) == 0;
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
    if (::rename(m_temporary.c_str(), m_target.c_str()) != 0) {
        error = journal::last_error();
        discard();
        return false;
    }
    m_pending = false;
    error_code ignored;
    journal::sync_folder(journal::folder_of(m_target), ignored);
    error.clear();
    return true;
}

void replacing_file::discard() noexcept {
    if (m_file >= 0)
        ::close(m_file);
    m_file = -1;
    if (m_pending)
        ::unlink(m_temporary.c_str());
    m_pending = false;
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
