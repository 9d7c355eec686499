// Settling the journals that a killed process left behind.

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "quelno/platform/confined_folders.h"
#include "quelno/platform/fd_io.h"
#include "quelno/platform/file_transaction.h"
#include "quelno/platform/posix/transaction_journal.h"
#include "quelno/platform/run_folder.h"

namespace quelno::platform {

namespace {

using boost::system::error_code;

bool ends_with(const std::string& text, const char* suffix) {
    const std::size_t length = std::strlen(suffix);
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

void note_failure(transaction_recovery& result, const error_code& error) {
    ++result.failed;
    if (!result.first_error)
        result.first_error = error;
}

// Written by our user, and no one else may have changed it since.
bool is_ours(const struct stat& info) noexcept {
    return info.st_uid == ::geteuid() && (info.st_mode & 022) == 0;
}

// The real path of path's folder (links resolved) with the last name put
// back; the path as it is when its folder is not there.
std::string resolved(const std::string& path) {
    const std::string folder = journal::folder_of(path);
    char real[PATH_MAX];
    if (::realpath(folder.c_str(), real) == nullptr)
        return path;
    return std::string(real) + (real[1] == '\0' ? "" : "/") + path.substr(path.find_last_of('/') + 1);
}

bool is_below(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// A path recovery may rename: below the game's folder or in a run folder of
// ours, as written and with the links of its folders resolved.
bool may_move(const std::string& path, const std::string& game, const std::string& real_game) {
    if (path.empty() || path[0] != '/' || journal::has_dot_component(path))
        return false;
    const auto allowed = [&](const std::string& candidate) {
        return is_below(candidate, game) || is_below(candidate, real_game) || is_inside_own_run_folder(candidate);
    };
    return allowed(path) && allowed(resolved(path));
}

void refuse(transaction_recovery& result, const std::string& path, std::string why) {
    result.refused.emplace_back(path, std::move(why));
}

// The moves of a journal stay where recovery may move files; the first one
// that does not, or "". A source whose run folder is gone is marked so: the
// file is never put back there.
std::string first_foreign_path(journal::contents& contents, const std::string& game) {
    char real[PATH_MAX];
    const std::string real_game = ::realpath(game.c_str(), real) != nullptr ? std::string(real) : game;
    for (file_transaction::staged_move& move : contents.moves) {
        move.source_gone = !may_move(move.source, game, real_game) && is_inside_vanished_run_folder(move.source);
        for (const std::string* path : {&move.source, &move.staged, &move.target})
            if (!(path == &move.source && move.source_gone) && !may_move(*path, game, real_game))
                return path->empty() ? std::string("(an empty path)") : *path;
    }
    return {};
}

void settle(const std::string& path, const std::string& game, bool being_created, transaction_recovery& result) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno != ENOENT)
            note_failure(result, journal::last_error());
        return;
    }
    // A journal still locked belongs to a process that is running.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ++result.busy;
        ::close(fd);
        return;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !is_ours(info)) {
        refuse(result, path, "it is not a file of ours that only we may write");
        ::close(fd);
        return;
    }
    std::string bytes;
    if (!read_to_end(fd, bytes)) {
        note_failure(result, journal::last_error());
        ::close(fd);
        return;
    }
    error_code error;
    bool settled = true;
    if (!being_created) {
        journal::contents contents = journal::parse(bytes);
        const std::string foreign = first_foreign_path(contents, game);
        if (!foreign.empty()) {
            refuse(result, path, "it moves " + foreign + ", outside the game's folder and our run folders");
            ::close(fd);
            return;
        }
        if (contents.committed) {
            settled = journal::apply_commit(contents.moves, error);
            ++result.finished;
        } else {
            settled = journal::apply_rollback(contents.moves, error);
            result.undone += contents.moves.empty() ? 0 : 1;
        }
        result.moves += static_cast<unsigned>(contents.moves.size());
    }
    if (settled && ::unlink(path.c_str()) != 0)
        settled = false, error = journal::last_error();
    if (!settled)
        note_failure(result, error);
    ::close(fd);
}

}  // namespace

transaction_recovery recover_file_transactions(const std::string& journal_folder) {
    transaction_recovery result;
    // The moves below the game's folder are redone or undone by the rule the
    // installation followed: no link someone else may have planted is followed.
    const confinement confined({journal_folder});
    const std::string journals = journal_folder + "/" + transaction_journal_folder;
    DIR* folder = ::opendir(journals.c_str());
    if (folder == nullptr) {
        if (errno != ENOENT && errno != ENOTDIR)
            note_failure(result, journal::last_error());
        return result;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(folder))
        names.emplace_back(entry->d_name);
    ::closedir(folder);
    struct stat info {};
    if (::lstat(journals.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || !is_ours(info)) {
        // Anyone who may write here may have put any journal here.
        for (const std::string& name : names)
            if (ends_with(name, journal::journal_suffix) || ends_with(name, ".creating"))
                refuse(result, journals + "/" + name, "its folder is not ours alone");
        return result;
    }
    const std::string game = journal::absolute(journal_folder);
    for (const std::string& name : names) {
        if (ends_with(name, journal::journal_suffix))
            settle(journals + "/" + name, game, false, result);
        else if (ends_with(name, ".creating"))
            settle(journals + "/" + name, game, true, result);
    }
    error_code ignored;
    journal::sync_folder(journals, ignored);
    ::rmdir(journals.c_str());
    return result;
}

}  // namespace quelno::platform
