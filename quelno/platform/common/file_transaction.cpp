// The parts of the file transaction that do not depend on the file system's calls.

#include "quelno/platform/file_transaction.h"

namespace quelno::platform {

using boost::system::error_code;

file_transaction::~file_transaction() {
    if (is_open()) {
        error_code ignored;
        rollback(ignored);
    }
}

bool file_transaction::settle(settle_function apply, error_code& error) {
    if (!apply(m_moves, error)) {
        // The journal stays, so the next start settles what could not be settled now.
        m_moves.clear();
        close_journal();
        return false;
    }
    return finish(error);
}

}  // namespace quelno::platform
