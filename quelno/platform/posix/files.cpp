/*
 * File and folder helpers for POSIX: free space, whole-file reads and writes, size and kind
 * queries, folder creation, and the user's home, documents folder and name. Reads and writes of
 * contents go through open_regular, which refuses links, FIFOs and other non-regular files before
 * any data moves. The size query refuses non-regular files the same way through lstat. The
 * documents folder comes from the environment first, then the xdg user-dirs file, then a Documents
 * folder under home.
 */
#include "quelno/platform/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "quelno/platform/fd_io.h"

namespace quelno::platform {

namespace {

// HOME wins when it is set and non-empty. Otherwise the password entry of the effective user is
// used, and the result is empty if neither gives a folder.
std::string home_folder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0')
        return home;
    if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_dir != nullptr)
        return entry->pw_dir;
    return {};
}

// XDG_DOCUMENTS_DIR="$HOME/Documents" as xdg-user-dirs writes it.
std::string documents_from_user_dirs(const std::string& home) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // Uses XDG_CONFIG_HOME when it is set and non-empty, and $HOME/.config otherwise.
    const std::string file = (config != nullptr && config[0] != '\0' ? std::string(config) : home + "/.config") +
                             "/user-dirs.dirs";
    std::ifstream in(file);
    std::string line;
    static const std::string key = "XDG_DOCUMENTS_DIR=";
    while (std::getline(in, line)) {
        // Only lines that start with the key exactly count, so an indented or commented line is
        // skipped.
        if (line.compare(0, key.size(), key) != 0)
            continue;
        std::string value = line.substr(key.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // After the quotes are stripped, a value such as $HOME/Docs becomes home followed by
        // /Docs.
        if (value.compare(0, 5, "$HOME") == 0)
            value = home + value.substr(5);
        // The first matching line decides: an empty or relative value gives empty, and no later
        // line is tried.
        if (value.empty() || value[0] != '/')
            return {};
        return value;
    }
    return {};
}

}  // namespace

std::uint64_t free_space(const std::string& path, boost::system::error_code& ec) noexcept {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) {
        ec.assign(errno, boost::system::system_category());
        return 0;
    }
    ec.clear();
    // Multiplies the blocks available to an unprivileged caller by the fragment size, for example
    // 1000 × 4096 = 4096000 bytes.
    return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

namespace {

boost::system::error_code last_error() noexcept { return {errno, boost::system::system_category()}; }

// Opens path without following a link and only when it is a regular file.
int open_regular(const std::string& path, int flags, boost::system::error_code& ec) noexcept {
    // O_NONBLOCK keeps a FIFO from blocking the open. Mode 0644 applies only when O_CREAT is among
    // the flags.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) {
        ec = last_error();
        return -1;
    }
    struct stat info {};
    // A target that is not a regular file is closed and reported as invalid_argument.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ec = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
        ::close(fd);
        return -1;
    }
    ec.clear();
    return fd;
}

}  // namespace

bool read_file_start(const std::string& path, void* out, std::size_t size, boost::system::error_code& ec) noexcept {
    const int fd = open_regular(path, O_RDONLY, ec);
    if (fd < 0)
        return false;
    // A short file is an io_error rather than a partial success, because the whole size must come
    // in.
    const std::ptrdiff_t got = read_up_to(fd, out, size);
    if (got < 0)
        ec = last_error();
    else if (static_cast<std::size_t>(got) < size)
        ec = boost::system::errc::make_error_code(boost::system::errc::io_error);
    ::close(fd);
    return got >= 0 && static_cast<std::size_t>(got) == size;
}

int open_for_writing(const std::string& path, boost::system::error_code& ec) noexcept {
    // Creates the file if it is missing and empties an existing one.
    const int fd = open_regular(path, O_WRONLY | O_CREAT | O_TRUNC, ec);
    // Opened without blocking so that a FIFO cannot hold us; a regular file writes as usual.
    if (fd >= 0)
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool replace_file_contents(const std::string& path, const void* data, std::size_t size,
                           boost::system::error_code& ec) noexcept {
    const int fd = open_for_writing(path, ec);
    if (fd < 0)
        return false;
    const bool written = write_fully(fd, data, size);
    if (!written)
        ec = last_error();
    // A close error counts only when the write itself succeeded, so ec keeps the first error.
    if (::close(fd) != 0 && written) {
        ec = last_error();
        return false;
    }
    return written;
}

std::uint64_t regular_file_size(const std::string& path, boost::system::error_code& ec) noexcept {
    struct stat info {};
    // lstat describes a link rather than following it, so a link to a regular file is refused.
    if (::lstat(path.c_str(), &info) != 0) {
        ec = last_error();
        return 0;
    }
    if (!S_ISREG(info.st_mode)) {
        ec = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
        return 0;
    }
    ec.clear();
    return static_cast<std::uint64_t>(info.st_size);
}

bool remove_file(const std::string& path, boost::system::error_code& ec) noexcept {
    if (::unlink(path.c_str()) != 0) {
        ec = last_error();
        return false;
    }
    ec.clear();
    return true;
}

bool is_symbolic_link(const std::string& path) noexcept {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

path_kind query_path(const std::string& path) noexcept {
    struct stat info {};
    // stat follows links, so a dangling link counts as missing. Anything that is not a directory,
    // such as a device or a FIFO, counts as a file.
    if (path.empty() || ::stat(path.c_str(), &info) != 0)
        return path_kind::missing;
    return S_ISDIR(info.st_mode) ? path_kind::directory : path_kind::file;
}

bool create_folders(const std::string& path, bool* created) noexcept {
    if (created != nullptr)
        *created = false;
    if (path.empty())
        return false;
    // Calls mkdir on each prefix that ends before a slash and then on the whole path, so /a/b
    // gives /a and then /a/b. i starts at 1 so that a leading slash never yields an empty prefix.
    for (std::size_t i = 1; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != '/')
            continue;
        const std::string part = path.substr(0, i);
        if (::mkdir(part.c_str(), 0755) == 0) {
            if (created != nullptr)
                *created = true;
        } else if (errno != EEXIST) {
            return false;
        }
    }
    // EEXIST also covers an existing non-folder, so the final path is checked to be a directory.
    return query_path(path) == path_kind::directory;
}

std::string documents_folder() {
    // The environment value is taken only when it is absolute.
    if (const char* documents = std::getenv("XDG_DOCUMENTS_DIR"); documents != nullptr && documents[0] == '/')
        return documents;
    const std::string home = home_folder();
    std::string from_file = documents_from_user_dirs(home);
    if (!from_file.empty())
        return from_file;
    return home + "/Documents";
}

// Empty when the effective user has no password entry.
std::string user_name() {
    if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_name != nullptr)
        return entry->pw_name;
    return {};
}

}  // namespace quelno::platform
