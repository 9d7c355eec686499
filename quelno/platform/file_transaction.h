#pragma once
// A group of file moves that takes effect all together or not at all, even
// when the process is killed at any instant.
//
// A move is staged: the source is renamed (or, from another file system,
// copied) next to its target under a temporary name, so nothing shows at the
// target until commit. Commit renames every staged file onto its target in
// order and syncs the folders; rollback puts the sources back.
//
// A journal file below the journal folder records each move before it is
// staged and the decision to commit before the first target changes. After a
// crash, recover_file_transactions on the same folder finishes a commit that
// was under way, or undoes a transaction that never reached commit. Each
// record carries its length and a checksum, so a record cut short by a kill
// reads as never written. A live transaction holds a lock on its journal, so
// recovery leaves the transactions of a running process alone.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>

namespace quelno::platform {

// The folder inside the journal folder that holds the journals.
inline constexpr const char* transaction_journal_folder = ".brennamor_transactions";

class file_transaction {
public:
    file_transaction() noexcept = default;
    // A transaction still open is rolled back.
    ~file_transaction();
    file_transaction(const file_transaction&) = delete;
    file_transaction& operator=(const file_transaction&) = delete;

    // Opens a new journal below journal_folder (which must exist).
    bool start(const std::string& journal_folder, boost::system::error_code& error);
    bool is_open() const noexcept { return m_journal >= 0; }

    // Stages source for target. The source must be a file (not a folder), the
    // target's folder must exist and the target must not be a folder. A source
    // that an earlier move of this transaction targets is refused: it is not
    // there until commit.
    bool move(const std::string& source, const std::string& target, boost::system::error_code& error);

    // Puts every staged file in place. Once the commit is recorded it is
    // finished even across a crash; an error here means some target could not
    // be replaced, and the journal stays for the next recovery to try again.
    bool commit(boost::system::error_code& error);
    // Puts every source back where it was; the journal goes.
    bool rollback(boost::system::error_code& error);

    std::size_t move_count() const noexcept { return m_moves.size(); }

    struct staged_move {
        std::string source;
        std::string staged;
        std::string target;
        bool copied = false;  // source on another file system: staged is a copy
        // Recovery only: the source's run folder is gone, and with it the
        // place to put the file back; undoing removes the staged file.
        bool source_gone = false;
    };

private:
    using settle_function = bool (*)(const std::vector<staged_move>& moves, boost::system::error_code& error);
    bool settle(settle_function apply, boost::system::error_code& error);
    void close_journal() noexcept;
    bool append(const std::string& record, boost::system::error_code& error);
    bool finish(boost::system::error_code& error);

    int m_journal = -1;
    std::string m_journal_path;
    std::string m_id;
    std::vector<staged_move> m_moves;
};

// What recovery found and did in one journal folder.
struct transaction_recovery {
    unsigned finished = 0;       // commits completed
    unsigned undone = 0;         // transactions rolled back
    unsigned moves = 0;          // moves finished or undone
    unsigned busy = 0;           // journals of a running process, left alone
    unsigned failed = 0;         // journals that could not be settled (kept for the next start)
    boost::system::error_code first_error;
    // Journals left alone because we did not write them, or they move files
    // outside the journal folder's tree and our run folders: each path and why.
    std::vector<std::pair<std::string, std::string>> refused;
};

// Settles every journal left below journal_folder by a process that ended
// without finishing its transactions. Only journals that can be ours are
// obeyed: files of our user in a folder of our user, neither writable by
// anyone else, whose moves stay inside journal_folder or a run folder of
// ours (run_folder.h). Logs nothing: the caller says what happened.
transaction_recovery recover_file_transactions(const std::string& journal_folder);

// Fault injection for crash tests: when set, called before every journal write,
// in the middle of every journal write (the record then goes out in two parts),
// before every rename, before the journal is removed, and before a result
// written beside its target takes the target's place (replacing_file.h). A
// test ends the process there to see what a crash at that instant leaves.
enum class transaction_step { journal_write, journal_write_middle, rename, journal_remove, replace };
using transaction_fault_hook = void (*)(transaction_step step);
void set_transaction_fault_hook(transaction_fault_hook hook) noexcept;

}  // namespace quelno::platform
