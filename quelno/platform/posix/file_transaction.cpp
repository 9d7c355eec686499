#include "quelno/platform/file_transaction.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "quelno/platform/fd_io.h"
#include "quelno/platform/posix/confined_paths.h"
#include "quelno/platform/posix/transaction_journal.h"

namespace quelno::platform {

namespace {

using boost::system::error_code;
using journal::last_error;

error_code make_error(int value) noexcept { return error_code(value, boost::system::system_category()); }

std::string journals_of(const std::string& journal_folder) {
    return journal_folder + "/" + transaction_journal_folder;
}

// A copy of the source at staged, on the disk before it counts as staged.
bool copy_file(const confined::parent_folder& source, const confined::parent_folder& target, const std::string& staged,
               error_code& error) noexcept {
    const int in = ::openat(source.fd(), source.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (in < 0) {
        error = last_error();
        return false;
    }
    struct stat info {};
    if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
        error = make_error(EXDEV);  // only plain files cross file systems
        ::close(in);
        return false;
    }
    const int out =
        ::openat(target.fd(), staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        error = last_error();
        ::close(in);
        return false;
    }
    // The source's permission bits, not its set-id bits: those are never
    // handed on to a file we write.
    bool copied = ::fchmod(out, info.st_mode & 0777) == 0;
    if (!copied)
        error = last_error();
    if (copied && !copy_to_end(in, out)) {
        error = last_error();
        copied = false;
    }
    if (copied && ::fsync(out) != 0) {
        error = last_error();
        copied = false;
    }
    if (::close(out) != 0 && copied) {
        error = last_error();
        copied = false;
    }
    ::close(in);
    if (!copied)
        ::unlinkat(target.fd(), staged.c_str(), 0);
    return copied;
}

// Creates a journal locked by this process. It is made under a name recovery
// does not settle and renamed once locked, so recovery never mistakes a
// journal being born for one left by a crash.
int create_journal(const std::string& journals, std::string& id, std::string& path, error_code& error) {
    static std::atomic<unsigned> sequence{0};
    for (int attempt = 0; attempt < 1000; ++attempt) {
        id = std::to_string(::getpid()) + "-" + std::to_string(sequence++);
        const std::string creating = journals + "/" + id + ".creating";
        const int fd = ::open(creating.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            error = last_error();
            return -1;
        }
        path = journals + "/" + id + journal::journal_suffix;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || journal::exists(path) ||
            ::rename(creating.c_str(), path.c_str()) != 0) {
            error = journal::exists(path) ? make_error(EEXIST) : last_error();
            ::unlink(creating.c_str());
            ::close(fd);
            return -1;
        }
        return fd;
    }
    error = make_error(EEXIST);
    return -1;
}

}  // namespace

bool file_transaction::start(const std::string& journal_folder, error_code& error) {
    if (is_open()) {
        error = make_error(EALREADY);
        return false;
    }
    const std::string journals = journals_of(journal::absolute(journal_folder));
    if (::mkdir(journals.c_str(), 0700) != 0 && errno != EEXIST) {
        error = last_error();
        return false;
    }
    // Recovery obeys only journals in a folder of ours that no one else may
    // write; a journal written into anyone else's would be left alone.
    struct stat folder {};
    if (::lstat(journals.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) || folder.st_uid != ::geteuid() ||
        (folder.st_mode & 022) != 0) {
        error = make_error(EPERM);
        return false;
    }
    m_journal = create_journal(journals, m_id, m_journal_path, error);
    if (m_journal < 0)
        return false;
    m_moves.clear();
    const std::string magic(journal::magic, journal::magic_size);
    if (!journal::sync_folder(journals, error) || !append(magic, error)) {
        ::unlink(m_journal_path.c_str());
        close_journal();
        return false;
    }
    return true;
}

bool file_transaction::append(const std::string& record, error_code& error) {
    return journal::write_durably(m_journal, record, error);
}

bool file_transaction::move(const std::string& source_path, const std::string& target_path, error_code& error) {
    if (!is_open()) {
        error = make_error(EBADF);
        return false;
    }
    staged_move move;
    move.source = journal::absolute(source_path);
    move.target = journal::absolute(target_path);
    // Both folders are reached without a link that someone else may have
    // planted on the way, and the files are looked at where they lie.
    confined::parent_folder source_folder, target_folder;
    struct stat source {};
    if (!confined::open_parent(move.source, source_folder, error) ||
        !confined::status_at(source_folder, source, error))
        return false;
    if (S_ISDIR(source.st_mode)) {
        error = make_error(EISDIR);
        return false;
    }
    // A link would put whatever it names (another user's file, say) in the
    // target's place; only the file itself moves.
    if (S_ISLNK(source.st_mode)) {
        error = make_error(ELOOP);
        return false;
    }
    for (const staged_move& earlier : m_moves)
        if (earlier.target == move.source) {
            error = make_error(EBUSY);
            return false;
        }
    if (!confined::open_parent(move.target, target_folder, error))
        return false;
    struct stat target {};
    if (error_code ignored; confined::status_at(target_folder, target, ignored) && S_ISDIR(target.st_mode)) {
        error = make_error(EISDIR);
        return false;
    }
    struct stat folder {};
    if (::fstat(target_folder.fd(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
        error = make_error(ENOENT);
        return false;
    }
    move.copied = folder.st_dev != source.st_dev;
    const std::string staged_name = ".brennamor-staged-" + m_id + "-" + std::to_string(m_moves.size());
    move.staged = journal::folder_of(move.target) + "/" + staged_name;

    // Recorded before it happens: recovery undoes what the journal names, and
    // a staged name that is not there was never staged.
    if (!append(journal::move_record(move), error))
        return false;
    bool staged = false;
    if (move.copied) {
        staged = copy_file(source_folder, target_folder, staged_name, error);
    } else {
        journal::fault_point(transaction_step::rename);
        staged = ::renameat(source_folder.fd(), source_folder.name.c_str(), target_folder.fd(),
                            staged_name.c_str()) == 0;
        if (!staged)
            error = last_error();
    }
    if (!staged) {
        // A failed copy removed its partial file; say so, so that a commit
        // recorded later does not take this move for a done one.
        error_code ignored;
        append(journal::cancel_record(move.staged), ignored);
        return false;
    }
    m_moves.push_back(std::move(move));
    return true;
}

bool file_transaction::commit(error_code& error) {
    if (!is_open()) {
        error = make_error(EBADF);
        return false;
    }
    // Every staging on the disk before the decision is.
    std::vector<std::string> staged;
    for (const staged_move& move : m_moves) {
        staged.push_back(move.staged);
        staged.push_back(move.source);
    }
    if (!journal::sync_folders_of(staged, error) || !append(journal::commit_record(), error)) {
        // Not decided: the transaction is still open and can be rolled back.
        return false;
    }
    // Decided: from here on a failure leaves the journal for the next start to finish.
    return settle(journal::apply_commit, error);
}

bool file_transaction::rollback(error_code& error) {
    if (!is_open()) {
        error = make_error(EBADF);
        return false;
    }
    return settle(journal::apply_rollback, error);
}

bool file_transaction::finish(error_code& error) {
    journal::fault_point(transaction_step::journal_remove);
    bool removed = ::unlink(m_journal_path.c_str()) == 0;
    if (!removed)
        error = last_error();
    const std::string journals = journal::folder_of(m_journal_path);
    removed = journal::sync_folder(journals, error) && removed;
    // The folder goes when this was its last journal.
    ::rmdir(journals.c_str());
    m_moves.clear();
    close_journal();
    return removed;
}

void file_transaction::close_journal() noexcept {
    if (m_journal >= 0)
        ::close(m_journal);
    m_journal = -1;
}

}  // namespace quelno::platform
