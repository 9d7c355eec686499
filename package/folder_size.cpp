/*
 * Sums the sizes of regular files under a folder, walking it recursively with error codes instead
 * of exceptions, so a missing or unreadable folder gives 0 and a failure partway returns the sum
 * counted so far.
 */
#include "package/folder_size.h"
#include "quelno/utf8_path.h"

#include <filesystem>
#include <system_error>

namespace brennamor::package {

std::uint64_t folder_size(const std::string& folder) {
    namespace fs = std::filesystem;
    std::uint64_t total = 0;
    std::error_code error;
    fs::recursive_directory_iterator it(quelno::utf8_path(folder), fs::directory_options::skip_permission_denied, error);
    for (const fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
        std::error_code entry_error;
        // is_regular_file follows a link, so only the is_symlink test keeps a link to a file out
        // of the sum.
        if (!it->is_regular_file(entry_error) || it->is_symlink(entry_error))
            continue;
        const std::uintmax_t size = it->file_size(entry_error);
        if (!entry_error)
            total += size;
    }
    return total;
}

}  // namespace brennamor::package
