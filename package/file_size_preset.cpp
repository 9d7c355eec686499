/*
 * Sets a stream's file length, trying again while the host agrees, and then puts the position
 * back.
 */
#include "package/file_size_preset.h"

#include <algorithm>

#include "package/package_report.h"
#include "package/retrying_file.h"
#include "quelno/platform/file_stream.h"

namespace brennamor::package {

bool preset_file_size(std::FILE* stream, std::uint64_t size, const error_callback& on_error) {
    const std::int64_t position = quelno::platform::stream_position(stream);
    bool done = false;
    while (!done) {
        // Buffered bytes go out first, or they would land past the new end.
        done = std::fflush(stream) == 0 && quelno::platform::truncate_stream_file(stream, size);
        // Each failure asks the host; a refusal ends the loop with done still false.
        if (!done && !ask_retry(on_error, error_code_set_file_size)) {
            package_error("cannot set file size");
            break;
        }
    }
    // A negative, unknown position leaves the stream where truncation left it; otherwise position
    // 100 with size 40, for example, seeks to 40.
    if (position >= 0)
        quelno::platform::seek_stream(stream, std::min<std::uint64_t>(static_cast<std::uint64_t>(position), size));
    return done;
}

}  // namespace brennamor::package
