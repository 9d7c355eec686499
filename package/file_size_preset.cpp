#include "package/file_size_preset.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "package/package_report.h"
#include "package/retrying_file.h"

namespace brennamor::package {

bool preset_file_size(std::FILE* stream, std::uint64_t size, const error_callback& on_error) {
    const off_t position = ::ftello(stream);
    bool done = false;
    while (!done) {
        // Buffered bytes go out first, or they would land past the new end.
        done = size <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) && std::fflush(stream) == 0 &&
               ::ftruncate(::fileno(stream), static_cast<off_t>(size)) == 0;
        if (!done && !ask_retry(on_error, error_code_set_file_size)) {
            package_error("cannot set file size");
            break;
        }
    }
    if (position >= 0)
        ::fseeko(stream, static_cast<off_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(position), size)),
                 SEEK_SET);
    return done;
}

}  // namespace brennamor::package
