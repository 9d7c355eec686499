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
#include "quelno/platform/posix/confined_paths.h"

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
    return confined::rename(from, to, error);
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
    confined::parent_folder parent;
    boost::system::error_code ignored;
    struct stat info {};
    return confined::open_parent(path, parent, ignored) && confined::status_at(parent, info, ignored);
}

bool remove_file(const std::string& path, boost::system::error_code& error) noexcept {
    confined::parent_folder parent;
    if (!confined::open_parent(path, parent, error)) {
        if (error != boost::system::errc::no_such_file_or_directory)
            return false;
        error.clear();
        return true;
    }
    if (::unlinkat(parent.fd(), parent.name.c_str(), 0) != 0 && errno != ENOENT) {
        error = last_error();
        return false;
    }
    return true;
}

namespace {

// A file that replaces another gets the replaced file's permission bits (a
// replaced program stays runnable); one that replaces nothing keeps its own.
// Done just before the rename, while the target still holds the old file, so
// that recovery can do it again. The bits go through a descriptor of the
// staged file itself: a name can be swapped for a link between a look and a
// chmod, and chmod would follow it.
bool take_replaced_mode(const file_transaction::staged_move& move, boost::system::error_code& error) {
    confined::parent_folder target_folder;
    struct stat target {};
    if (!confined::open_parent(move.target, target_folder, error) ||
        !confined::status_at(target_folder, target, error) || !S_ISREG(target.st_mode)) {
        error.clear();
        return true;  // nothing replaced: the staged file keeps its own bits
    }
    const int staged = confined::open_path(move.staged, O_RDONLY | O_NONBLOCK | O_NOFOLLOW, 0, error);
    if (staged < 0) {
        error.clear();
        return true;  // the rename after this says what is wrong with it
    }
    struct stat info {};
    bool done = ::fstat(staged, &info) == 0;
    if (!done)
        error = last_error();
    else if (S_ISREG(info.st_mode) && (info.st_mode & 0777) != (target.st_mode & 0777) &&
             ::fchmod(staged, target.st_mode & 0777) != 0) {
        error = last_error();
        done = false;
    }
    ::close(staged);
    return done;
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
        if (move.copied && !move.source_gone) {
            if (!remove_file(move.source, error))
                all = false;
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
        if (move->copied || move->source_gone) {
            if (!remove_file(move->staged, error))
                all = false;
        } else if (!rename_path(move->staged, move->source, error)) {
            all = false;
            continue;
        }
        changed.push_back(move->staged);
        if (!move->source_gone)
            changed.push_back(move->source);
    }
    return sync_folders_of(changed, error) && all;
}

boost::system::error_code last_error() noexcept {
    return boost::system::error_code(errno, boost::system::system_category());
}

}  // namespace journal

}  // namespace quelno::platform
