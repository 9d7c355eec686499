// The file transaction over MoveFileExW with the journal every platform shares.
// The journal is held open without sharing for writes or deletion while its
// transaction runs: recovery in another process cannot open it until that
// process has ended, which is how a running transaction is told from one a
// kill left behind.

#include "quelno/platform/file_transaction.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstring>

#include "quelno/platform/common/transaction_records.h"
#include "quelno/platform/fd_io.h"
#include "quelno/platform/windows/wide_text.h"

namespace quelno::platform {

namespace {

using boost::system::error_code;
using windows::last_error;
using windows::narrow;
using windows::widen;

error_code make_error(DWORD value) noexcept { return error_code(static_cast<int>(value), boost::system::system_category()); }

// path made whole and written with backslashes, as the journal keeps it.
std::string absolute(const std::string& path) {
    const std::wstring wide = widen(path);
    if (wide.empty())
        return path;
    wchar_t whole[32768];
    const DWORD length = ::GetFullPathNameW(wide.c_str(), 32768, whole, nullptr);
    if (length == 0 || length >= 32768)
        return path;
    std::wstring result(whole, length);
    while (result.size() > 3 && result.back() == L'\\')
        result.pop_back();
    return narrow(result);
}

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('\\');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

DWORD attributes(const std::string& path) noexcept {
    const std::wstring wide = widen(path);
    return wide.empty() ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesW(wide.c_str());
}

bool exists(const std::string& path) noexcept { return attributes(path) != INVALID_FILE_ATTRIBUTES; }

// The volume a path is on, for telling a rename from a copy.
std::wstring volume_of(const std::string& path) {
    wchar_t volume[MAX_PATH];
    const std::wstring wide = widen(path);
    if (wide.empty() || ::GetVolumePathNameW(wide.c_str(), volume, MAX_PATH) == 0)
        return {};
    return volume;
}

bool rename_path(const std::string& from, const std::string& to, error_code& error) noexcept {
    journal::fault_point(transaction_step::rename);
    if (::MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
        error = last_error();
        return false;
    }
    return true;
}

bool remove_path(const std::string& path, error_code& error) noexcept {
    if (::DeleteFileW(widen(path).c_str()) == 0 && ::GetLastError() != ERROR_FILE_NOT_FOUND) {
        error = last_error();
        return false;
    }
    return true;
}

bool write_durably(int fd, const std::string& data, error_code& error) noexcept {
    journal::fault_point(transaction_step::journal_write);
    std::size_t first = 0;
    if (journal::fault_hook_set()) {
        // Under test the record goes out in two writes, so a kill can cut it.
        first = data.size() / 2;
        if (!write_fully(fd, data.data(), first)) {
            error = last_error();
            return false;
        }
        journal::fault_point(transaction_step::journal_write_middle);
    }
    if (!write_fully(fd, data.data() + first, data.size() - first) ||
        ::FlushFileBuffers(reinterpret_cast<HANDLE>(::_get_osfhandle(fd))) == 0) {
        error = last_error();
        return false;
    }
    return true;
}

// A copy of source at staged, on the disk before it counts as staged.
bool copy_file(const std::string& source, const std::string& staged, error_code& error) noexcept {
    const std::wstring to = widen(staged);
    if (::CopyFileExW(widen(source).c_str(), to.c_str(), nullptr, nullptr, nullptr, COPY_FILE_FAIL_IF_EXISTS) == 0) {
        error = last_error();
        return false;
    }
    HANDLE copy = ::CreateFileW(to.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    const bool flushed = copy != INVALID_HANDLE_VALUE && ::FlushFileBuffers(copy) != 0;
    if (!flushed)
        error = last_error();
    if (copy != INVALID_HANDLE_VALUE)
        ::CloseHandle(copy);
    if (!flushed)
        ::DeleteFileW(to.c_str());
    return flushed;
}

// Puts staged files onto their targets in order (those still staged), removing
// the sources of copies. Idempotent, so recovery can run it again.
bool apply_commit(const std::vector<file_transaction::staged_move>& moves, error_code& error) {
    bool all = true;
    for (const auto& move : moves) {
        // A staged file already gone was put in place before a crash.
        if (exists(move.staged) && !rename_path(move.staged, move.target, error)) {
            all = false;
            continue;
        }
        if (move.copied && !remove_path(move.source, error))
            all = false;
    }
    return all;
}

// Puts staged files back at their sources, last move first (copies are removed).
bool apply_rollback(const std::vector<file_transaction::staged_move>& moves, error_code& error) {
    bool all = true;
    for (auto move = moves.rbegin(); move != moves.rend(); ++move) {
        // A staged file that is not there was never staged.
        if (!exists(move->staged))
            continue;
        const bool undone = move->copied ? remove_path(move->staged, error)
                                         : rename_path(move->staged, move->source, error);
        all = undone && all;
    }
    return all;
}

std::string journals_of(const std::string& journal_folder) {
    return journal_folder + "\\" + transaction_journal_folder;
}

// Opens a journal for this process alone: no one may write or delete it while
// the handle is open, and the handle may mark it for deletion.
HANDLE open_exclusive(const std::string& path, DWORD disposition) {
    return ::CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                         disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

int create_journal(const std::string& journals, std::string& id, std::string& path, error_code& error) {
    static std::atomic<unsigned> sequence{0};
    for (int attempt = 0; attempt < 1000; ++attempt) {
        id = std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(sequence++);
        path = journals + "\\" + id + journal::journal_suffix;
        // Created and locked in one call: recovery never sees it unlocked.
        HANDLE handle = open_exclusive(path, CREATE_NEW);
        if (handle == INVALID_HANDLE_VALUE) {
            if (::GetLastError() == ERROR_FILE_EXISTS)
                continue;
            error = last_error();
            return -1;
        }
        const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDWR | _O_BINARY | _O_NOINHERIT);
        if (fd < 0) {
            ::CloseHandle(handle);
            error = make_error(ERROR_TOO_MANY_OPEN_FILES);
        }
        return fd;
    }
    error = make_error(ERROR_FILE_EXISTS);
    return -1;
}

// Marks the open journal for deletion; it goes when its handle closes.
bool delete_on_close(int fd, error_code& error) noexcept {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (::SetFileInformationByHandle(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)), FileDispositionInfo, &disposition,
                                     sizeof disposition) == 0) {
        error = last_error();
        return false;
    }
    return true;
}

}  // namespace

bool file_transaction::start(const std::string& journal_folder, error_code& error) {
    if (is_open()) {
        error = make_error(ERROR_ALREADY_INITIALIZED);
        return false;
    }
    const std::string journals = journals_of(absolute(journal_folder));
    if (::CreateDirectoryW(widen(journals).c_str(), nullptr) == 0 && ::GetLastError() != ERROR_ALREADY_EXISTS) {
        error = last_error();
        return false;
    }
    const DWORD folder = attributes(journals);
    if (folder == INVALID_FILE_ATTRIBUTES || (folder & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (folder & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        error = make_error(ERROR_ACCESS_DENIED);
        return false;
    }
    m_journal = create_journal(journals, m_id, m_journal_path, error);
    if (m_journal < 0)
        return false;
    m_moves.clear();
    if (!append(std::string(journal::magic, journal::magic_size), error)) {
        error_code ignored;
        delete_on_close(m_journal, ignored);
        close_journal();
        return false;
    }
    return true;
}

bool file_transaction::append(const std::string& record, error_code& error) {
    return write_durably(m_journal, record, error);
}

bool file_transaction::move(const std::string& source_path, const std::string& target_path, error_code& error) {
    if (!is_open()) {
        error = make_error(ERROR_INVALID_HANDLE);
        return false;
    }
    staged_move move;
    move.source = absolute(source_path);
    move.target = absolute(target_path);
    const DWORD source = attributes(move.source);
    if (source == INVALID_FILE_ATTRIBUTES) {
        error = last_error();
        return false;
    }
    if ((source & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        error = make_error(ERROR_DIRECTORY);
        return false;
    }
    // A link would put whatever it names in the target's place; only files move.
    if ((source & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        error = make_error(ERROR_CANT_RESOLVE_FILENAME);
        return false;
    }
    for (const staged_move& earlier : m_moves)
        if (::lstrcmpiW(widen(earlier.target).c_str(), widen(move.source).c_str()) == 0) {
            error = make_error(ERROR_BUSY);
            return false;
        }
    const DWORD target = attributes(move.target);
    if (target != INVALID_FILE_ATTRIBUTES && (target & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        error = make_error(ERROR_DIRECTORY);
        return false;
    }
    const std::string target_folder = folder_of(move.target);
    const DWORD folder = attributes(target_folder);
    if (folder == INVALID_FILE_ATTRIBUTES || (folder & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        error = make_error(ERROR_PATH_NOT_FOUND);
        return false;
    }
    move.copied = volume_of(move.source) != volume_of(target_folder);
    move.staged = target_folder + "\\.brennamor-staged-" + m_id + "-" + std::to_string(m_moves.size());

    // Recorded before it happens: recovery undoes what the journal names, and
    // a staged name that is not there was never staged.
    if (!append(journal::move_record(move), error))
        return false;
    const bool staged = move.copied ? copy_file(move.source, move.staged, error)
                                    : rename_path(move.source, move.staged, error);
    if (!staged) {
        error_code ignored;
        append(journal::cancel_record(move.staged), ignored);
        return false;
    }
    m_moves.push_back(std::move(move));
    return true;
}

bool file_transaction::commit(error_code& error) {
    if (!is_open()) {
        error = make_error(ERROR_INVALID_HANDLE);
        return false;
    }
    // Every staging is on the disk already (renames are written through).
    if (!append(journal::commit_record(), error))
        return false;
    // Decided: from here on a failure leaves the journal for the next start to finish.
    return settle(apply_commit, error);
}

bool file_transaction::rollback(error_code& error) {
    if (!is_open()) {
        error = make_error(ERROR_INVALID_HANDLE);
        return false;
    }
    return settle(apply_rollback, error);
}

bool file_transaction::finish(error_code& error) {
    journal::fault_point(transaction_step::journal_remove);
    const bool removed = delete_on_close(m_journal, error);
    const std::string journals = folder_of(m_journal_path);
    m_moves.clear();
    close_journal();
    // The folder goes when this was its last journal.
    ::RemoveDirectoryW(widen(journals).c_str());
    return removed;
}

void file_transaction::close_journal() noexcept {
    if (m_journal >= 0)
        ::_close(m_journal);
    m_journal = -1;
}

namespace {

void note_failure(transaction_recovery& result, const error_code& error) {
    ++result.failed;
    if (!result.first_error)
        result.first_error = error;
}

bool is_below(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() + 1 && ::_strnicmp(path.c_str(), folder.c_str(), folder.size()) == 0 &&
           path[folder.size()] == '\\';
}

// The moves of a journal stay below the game's folder; the first one that
// does not, or "". Paths are compared as GetFullPathNameW writes them, so that
// ".." cannot lead out.
std::string first_foreign_path(const journal::contents& contents, const std::string& game) {
    for (const file_transaction::staged_move& move : contents.moves)
        for (const std::string* path : {&move.source, &move.staged, &move.target})
            if (path->empty() || absolute(*path) != *path || !is_below(*path, game))
                return path->empty() ? std::string("(an empty path)") : *path;
    return {};
}

bool read_all(HANDLE file, std::string& bytes) {
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) == 0)
            return false;
        if (got == 0)
            return true;
        bytes.append(buffer, got);
    }
}

void settle_journal(const std::string& path, const std::string& game, transaction_recovery& result) {
    HANDLE file = open_exclusive(path, OPEN_EXISTING);
    if (file == INVALID_HANDLE_VALUE) {
        // Still open without sharing: its process is running.
        if (::GetLastError() == ERROR_SHARING_VIOLATION)
            ++result.busy;
        else if (::GetLastError() != ERROR_FILE_NOT_FOUND)
            note_failure(result, last_error());
        return;
    }
    std::string bytes;
    if (!read_all(file, bytes)) {
        note_failure(result, last_error());
        ::CloseHandle(file);
        return;
    }
    const journal::contents contents = journal::parse(bytes);
    const std::string foreign = first_foreign_path(contents, game);
    if (!foreign.empty()) {
        result.refused.emplace_back(path, "it moves " + foreign + ", outside the game's folder");
        ::CloseHandle(file);
        return;
    }
    error_code error;
    bool settled = false;
    if (contents.committed) {
        settled = apply_commit(contents.moves, error);
        ++result.finished;
    } else {
        settled = apply_rollback(contents.moves, error);
        result.undone += contents.moves.empty() ? 0 : 1;
    }
    result.moves += static_cast<unsigned>(contents.moves.size());
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (settled && ::SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) == 0)
        settled = false, error = last_error();
    if (!settled)
        note_failure(result, error);
    ::CloseHandle(file);
}

}  // namespace

transaction_recovery recover_file_transactions(const std::string& journal_folder) {
    transaction_recovery result;
    const std::string game = absolute(journal_folder);
    const std::string journals = journals_of(game);
    WIN32_FIND_DATAW found{};
    HANDLE search = ::FindFirstFileW(widen(journals + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD why = ::GetLastError();
        if (why != ERROR_FILE_NOT_FOUND && why != ERROR_PATH_NOT_FOUND && why != ERROR_DIRECTORY)
            note_failure(result, make_error(why));
        return result;
    }
    std::vector<std::string> names;
    do {
        names.push_back(narrow(found.cFileName));
    } while (::FindNextFileW(search, &found) != 0);
    ::FindClose(search);
    const DWORD folder = attributes(journals);
    if ((folder & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // A link may lead to anyone's journals.
        result.refused.emplace_back(journals, "the journal folder is a link");
        return result;
    }
    const std::size_t suffix = std::strlen(journal::journal_suffix);
    for (const std::string& name : names)
        if (name.size() > suffix && name.compare(name.size() - suffix, suffix, journal::journal_suffix) == 0)
            settle_journal(journals + "\\" + name, game, result);
    ::RemoveDirectoryW(widen(journals).c_str());
    return result;
}

}  // namespace quelno::platform
