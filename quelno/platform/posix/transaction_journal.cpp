#include "quelno/platform/posix/transaction_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string_view>
#include <utility>

#include "quelno/platform/fd_io.h"

namespace quelno::platform {

namespace journal {

bool write_durably(int fd, const std::string& data, boost::system::error_code& error) noexcept {
    fault_point(transaction_step::journal_write);
    std::size_t first = 0;
    if (fault_hook_set()) {
        // Under test the record goes out in two writes, so a kill can cut it.
        first = data.size() / 2;
        if (!write_fully(fd, data.data(), first)) {
            error = last_error();
            return false;
        }
        fault_point(transaction_step::journal_write_middle);
    }
    if (!write_fully(fd, data.data() + first, data.size() - first)) {
        error = last_error();
        return false;
    }
    if (::fdatasync(fd) != 0) {
        error = last_error();
        return false;
    }
    return true;
}

bool rename_path(const std::string& from, const std::string& to, boost::system::error_code& error) noexcept {
    fault_point(transaction_step::rename);
    if (::rename(from.c_str(), to.c_str()) != 0) {
        error = last_error();
        return false;
    }
    return true;
}

bool sync_folder(const std::string& folder, boost::system::error_code& error) noexcept {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = last_error();
        return false;
    }
    const bool synced = ::fsync(fd) == 0;
    if (!synced)
        error = last_error();
    ::close(fd);
    return synced;
}

bool sync_folders_of(const std::vector<std::string>& paths, boost::system::error_code& error) {
    std::set<std::string> folders;
    for (const std::string& path : paths)
        folders.insert(folder_of(path));
    bool all = true;
    for (const std::string& folder : folders)
        all = sync_folder(folder, error) && all;
    return all;
}

std::string absolute(const std::string& path) {
    std::string whole = path;
    if (whole.empty() || whole[0] != '/') {
        char folder[4096];
        if (::getcwd(folder, sizeof folder) != nullptr)
            whole = std::string(folder) + "/" + path;
    }
    while (whole.size() > 1 && whole.back() == '/')
        whole.pop_back();
    return whole;
}

bool has_dot_component(const std::string& path) {
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string_view component = std::string_view(path).substr(start, end - start);
        if (component == "." || component == "..")
            return true;
        start = end + 1;
    }
    return false;
}

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool exists(const std::string& path) noexcept {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

namespace {

// A file that replaces another gets the replaced file's permission bits (a
// replaced program stays runnable); one that replaces nothing keeps its own.
// Done just before the rename, while the target still holds the old file, so
// that recovery can do it again.
bool take_replaced_mode(const file_transaction::staged_move& move, boost::system::error_code& error) {
    struct stat target {};
    struct stat staged {};
    if (::lstat(move.target.c_str(), &target) != 0 || !S_ISREG(target.st_mode) ||
        ::lstat(move.staged.c_str(), &staged) != 0 || !S_ISREG(staged.st_mode) ||
        (staged.st_mode & 0777) == (target.st_mode & 0777))
        return true;
    if (::chmod(move.staged.c_str(), target.st_mode & 0777) != 0) {
        error = last_error();
        return false;
    }
    return true;
}

}  // namespace

bool apply_commit(const std::vector<file_transaction::staged_move>& moves, boost::system::error_code& error) {
    bool all = true;
    std::vector<std::string> changed;
    for (const auto& move : moves) {
        // A staged file already gone was put in place before a crash.
        if (exists(move.staged) && (!take_replaced_mode(move, error) || !rename_path(move.staged, move.target, error))) {
            all = false;
            continue;
        }
        changed.push_back(move.target);
        if (move.copied) {
            if (::unlink(move.source.c_str()) != 0 && errno != ENOENT) {
                error = last_error();
                all = false;
            }
            changed.push_back(move.source);
        }
    }
    return sync_folders_of(changed, error) && all;
}

bool apply_rollback(const std::vector<file_transaction::staged_move>& moves, boost::system::error_code& error) {
    bool all = true;
    std::vector<std::string> changed;
    for (auto move = moves.rbegin(); move != moves.rend(); ++move) {
        // A staged file that is not there was never staged.
        if (!exists(move->staged))
            continue;
        if (move->copied) {
            if (::unlink(move->staged.c_str()) != 0 && errno != ENOENT) {
                error = last_error();
                all = false;
            }
        } else if (!rename_path(move->staged, move->source, error)) {
            all = false;
            continue;
        }
        changed.push_back(move->staged);
        changed.push_back(move->source);
    }
    return sync_folders_of(changed, error) && all;
}

boost::system::error_code last_error() noexcept {
    return boost::system::error_code(errno, boost::system::system_category());
}

}  // namespace journal

}  // namespace quelno::platform
