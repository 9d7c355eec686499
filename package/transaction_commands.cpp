// The transaction commands: start_transaction, move_transacted and
// commit_transaction, over the platform's journaled file transactions. The
// journals live in the game's folder, where the next start of the updater for
// that game looks for them.

#include <string>

#include "package/package_installer.h"
#include "package/package_report.h"
#include "package/script_text.h"
#include "quelno/platform/confined_folders.h"
#include "quelno/platform/files.h"

namespace brennamor::package {

namespace {

// Reports the line as the command's step and reads its one argument, the name.
bool announce_and_read_name(std::string_view line, info_messages_enum kind, std::string& name) {
    // The message text for kind serves as the command's name, both in the log line and for the
    // argument reader, and the line must hold exactly one quoted argument.
    const char* command = info_message_text(kind);
    package_info(kind, "%s: %s", command, std::string(line).c_str());
    script::argument_reader in(line, command);
    return in.quoted(name, script::max_text_length) && in.at_end();
}

// "" for a path that is there and not a folder, "not " otherwise.
const char* existence_marker(const std::string& path) {
    return quelno::platform::query_path(path) == quelno::platform::path_kind::file ? "" : "not ";
}

}  // namespace

// Compares by text, so a std::string matches the fixed-size stored name with the same characters.
// The returned pointer is valid only until close_transaction or roll_back_open_transactions
// removes the entry.
package_installer::transaction_entry* package_installer::find_transaction(const std::string& name) {
    // The first of equal names wins.
    for (transaction_entry& entry : m_transactions)
        if (name == entry.first.c_str())
            return &entry;
    return nullptr;
}

// Removes the entry itself, so the pointer must not be used afterwards. The file_transaction slot
// stays in m_transaction_slots, and run_start_transaction can take it again once it reports not
// open.
void package_installer::close_transaction(transaction_entry* entry) { m_transactions.erase(entry); }

package_installer::line_outcome package_installer::run_start_transaction(std::string_view line) {
    std::string name;
    if (!announce_and_read_name(line, info_start_transaction, name))
        return malformed(line);
    // Checked before building the fixed_string, so a long name fails instead of being stored cut
    // short.
    if (name.size() > quelno::fixed_string<32>::capacity()) {
        package_error("transaction name too long (at most %zu characters): %s", quelno::fixed_string<32>::capacity(),
                      name.c_str());
        return fail(installation_error_install_to_extraction);
    }
    // Both the list and the slots are bounded; the list is checked first, and a slot is then the
    // first one that is not open.
    if (m_transactions.full()) {
        package_error("too many open transactions");
        return fail(installation_error_install_to_extraction);
    }
    quelno::platform::file_transaction* slot = nullptr;
    for (quelno::platform::file_transaction& candidate : m_transaction_slots)
        if (!candidate.is_open()) {
            slot = &candidate;
            break;
        }
    boost::system::error_code error;
    // The journal is started in the folder_app folder; a missing free slot and a failed start both
    // end on this failure path.
    if (slot == nullptr || !slot->start(m_folders->value(folder_app), error)) {
        package_error("cannot start a transaction in %s: %s", m_folders->value(folder_app).c_str(),
                      error.message().c_str());
        package_info(info_start_transaction, "transaction == INVALID_HANDLE_VALUE");
        return fail(installation_error_install_to_extraction);
    }
    // Equal names are accepted, but find_transaction only ever reaches the first of them.
    m_transactions.push_back(transaction_entry(quelno::fixed_string<32>(name.c_str()), slot));
    package_info(info_start_transaction, "m_transactions.push_back with name: %s", name.c_str());
    return line_outcome::next;
}

package_installer::line_outcome package_installer::run_move_transacted(std::string_view line,
                                                                       const error_callback& error) {
    script::argument_reader in(line, "move_transacted");
    std::string name, raw_source, raw_target, source, target;
    if (!in.quoted(name, script::max_text_length) || !in.separator() ||
        !in.quoted(raw_source, script::max_path_length) || !in.separator() ||
        !in.quoted(raw_target, script::max_path_length) || !in.at_end())
        return malformed(line);
    // Both paths are expanded before the transaction is looked up, so a bad path fails without
    // touching any transaction.
    if (!expand_path(raw_source, source) || !expand_path(raw_target, target))
        return fail(installation_error_install_to_extraction);
    transaction_entry* entry = find_transaction(name);
    if (entry == nullptr) {
        package_error("unknown transaction: %s", name.c_str());
        return fail(installation_error_install_to_extraction);
    }
    package_info(info_move_transacted, "Trying to move file %s to %s", source.c_str(), target.c_str());
    package_info(info_move_transacted, "File %s %sexists, file %s %sexists", source.c_str(), existence_marker(source),
                 target.c_str(), existence_marker(target));
    boost::system::error_code move_error;
    // On success the transaction stays open for further moves or a commit.
    if (entry->second->move(source, target, move_error))
        return line_outcome::next;
    // An untrusted link ends the whole transaction at once, without offering a retry.
    if (move_error == quelno::platform::confinement_error::untrusted_link) {
        // Asking again cannot help: the link stays until someone removes it.
        package_error("Can't move file %s to %s: %s", source.c_str(), target.c_str(), move_error.message().c_str());
        roll_back(entry, name);
        return fail(installation_error_install_to_extraction);
    }
    package_error("Can't move file %s to %s", source.c_str(), target.c_str());
    // While the error callback asks for a retry, the same move is tried again. Once it declines,
    // the whole transaction is rolled back and its entry removed, so a later commit_transaction of
    // this name fails as unknown.
    while (ask_retry(error, error_code_move)) {
        if (entry->second->move(source, target, move_error))
            return line_outcome::next;
        package_error("Can't move file %s to %s again", source.c_str(), target.c_str());
    }
    roll_back(entry, name);
    return fail(installation_error_move_aborted);
}

// A failed rollback is logged, but the entry is removed either way, leaving the name free and
// entry dangling.
void package_installer::roll_back(transaction_entry* entry, const std::string& name) {
    boost::system::error_code rollback_error;
    if (!entry->second->rollback(rollback_error))
        package_error("cannot roll back transaction %s: %s", name.c_str(), rollback_error.message().c_str());
    close_transaction(entry);
}

package_installer::line_outcome package_installer::run_commit_transaction(std::string_view line) {
    std::string name;
    if (!announce_and_read_name(line, info_commit_transaction, name))
        return malformed(line);
    transaction_entry* entry = find_transaction(name);
    if (entry == nullptr) {
        package_info(info_commit_transaction, "error = installation_error_install_to_extraction;");
        return fail(installation_error_install_to_extraction);
    }
    boost::system::error_code error;
    const bool committed = entry->second->commit(error);
    // A failed commit whose transaction is still open is rolled back here; one that is already
    // closed is left as it ended.
    if (!committed && entry->second->is_open()) {
        // Not decided yet: nothing moved, and nothing will.
        boost::system::error_code ignored;
        entry->second->rollback(ignored);
    }
    // The entry is removed whether or not the commit worked, so the same name cannot be committed
    // twice.
    close_transaction(entry);
    package_info(info_commit_transaction, "m_transactions.erase(i) done");
    if (!committed) {
        // Installed files missing from their places are no success.
        package_error("cannot commit transaction %s: %s", name.c_str(), error.message().c_str());
        return fail(installation_error_install_to_extraction);
    }
    return line_outcome::next;
}

// Rolls back every transaction the script left open and logs each as rolled back or left to the
// next start. The list is then emptied in one go, whatever each rollback returned.
void package_installer::roll_back_open_transactions() {
    for (transaction_entry& entry : m_transactions) {
        boost::system::error_code error;
        const bool rolled_back = entry.second->rollback(error);
        package_info(info_commit_transaction, "transaction %s was left open by the script: %s", entry.first.c_str(),
                     rolled_back ? "rolled back" : "rollback failed, the next start undoes it");
    }
    m_transactions.clear();
}

}  // namespace brennamor::package
