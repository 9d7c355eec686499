// Settling the journals that a killed process left behind.

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quelno/platform/file_transaction.h"
#include "quelno/platform/posix/transaction_journal.h"

namespace quelno::platform {

namespace {

using boost::system::error_code;

bool ends_with(const std::string& text, const char* suffix) {
    const std::size_t length = std::strlen(suffix);
    return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

bool read_all(int fd, std::string& bytes) {
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
}

void note_failure(transaction_recovery& result, const error_code& error) {
    ++result.failed;
    if (!result.first_error)
        result.first_error = error;
}

void settle(const std::string& path, bool being_created, transaction_recovery& result) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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
    std::string bytes;
    if (!read_all(fd, bytes)) {
        note_failure(result, journal::last_error());
        ::close(fd);
        return;
    }
    error_code error;
    bool settled = true;
    if (!being_created) {
        const journal::contents contents = journal::parse(bytes);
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
    for (const std::string& name : names) {
        if (ends_with(name, journal::journal_suffix))
            settle(journals + "/" + name, false, result);
        else if (ends_with(name, ".creating"))
            settle(journals + "/" + name, true, result);
    }
    error_code ignored;
    journal::sync_folder(journals, ignored);
    ::rmdir(journals.c_str());
    return result;
}

}  // namespace quelno::platform
