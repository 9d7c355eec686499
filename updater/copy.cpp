// The copy action and the file copy it retries.

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "quelno/debug/crash_reporter.h"
#include "quelno/platform/fd_io.h"
#include "quelno/platform/file_handle.h"
#include "quelno/platform/process.h"
#include "quelno/platform/replacing_file.h"
#include "updater/log.h"
#include "updater/self_copy.h"
#include "updater/updater.h"

namespace brennamor_updater {

namespace {

// Pause between failed attempts in copy_file; it is skipped after the last attempt, so a file that
// never copies waits one time fewer than it is tried.
constexpr std::chrono::milliseconds copy_retry_wait{100};

// Two files count as already equal when these fields match, down to the nanosecond of the
// modification time; the contents are never compared. copy_once gives the new file the source's
// mode and times, so a finished copy passes this check on the next run.
bool same_file_information(const quelno::platform::file_status& a, const quelno::platform::file_status& b) noexcept {
    return a.device == b.device && a.kind == b.kind && a.permission_bits == b.permission_bits && a.size == b.size &&
           a.modified_seconds == b.modified_seconds && a.modified_nanoseconds == b.modified_nanoseconds;
}

// One attempt: the source's bytes, mode and times into a new file beside the
// destination, renamed over it. errno tells why not.
bool copy_once(const std::string& source, const std::string& destination) {
    const quelno::platform::file_handle in = quelno::platform::open_for_reading(source);
    quelno::platform::file_status source_information;
    if (!in.is_open() || !quelno::platform::status_of(in.get(), source_information))
        return false;
    quelno::platform::replacing_file out;
    boost::system::error_code error;
    // The permission bits are taken from the source at open time; if open fails, error already
    // holds the reason.
    bool done = out.open(destination, source_information.permission_bits, error) &&
                quelno::platform::copy_to_end(in.get(), out.descriptor());
    // The times are copied so that same_file_information later treats source and copy as equal and
    // skips them.
    if (done && !quelno::platform::set_file_times(out.descriptor(), source_information))
        done = false;
    // When a step failed without filling error, errno still holds that step's reason; it is saved
    // here before discard can overwrite it.
    if (!done && !error)
        error.assign(errno, boost::system::system_category());
    if (done && out.commit(error))
        return true;
    out.discard();
    // errno is set again after discard so the caller's strerror reports the first failure and not
    // the cleanup.
    errno = error.value();
    return false;
}

}  // namespace

// Strips four trailing path parts: source is the executable's own folder, temporary is "temp" in
// the folder three levels above that. Example: "/a/b/c/d/e/updater" gives source "/a/b/c/d/e" and
// temporary "/a/b/temp". A path with fewer than four slashes fails.
bool copy_folders(const std::string& executable_path, std::string& source, std::string& temporary) {
    std::string rest = executable_path;
    for (int cut = 1; cut <= 4; ++cut) {
        const std::size_t slash = rest.rfind('/');
        if (slash == std::string::npos)
            return false;
        rest.resize(slash);
        if (cut == 1)
            source = rest;
    }
    temporary = rest + "/temp";
    return true;
}

// Only a regular file counts; a folder named apatch is treated as absent.
bool apatch_exists(const std::string& folder) {
    const quelno::platform::file_handle file = quelno::platform::open_for_reading(folder + "/apatch");
    quelno::platform::file_status information;
    return file.is_open() && quelno::platform::status_of(file.get(), information) &&
           information.kind == quelno::platform::file_kind::file;
}

// name must begin with '/', since it is appended to both folders as is.
bool copy_file(const std::string& source_folder, const std::string& destination_folder, const char* name) {
    const std::string source = source_folder + name;
    const std::string destination = destination_folder + name;
    {
        const quelno::platform::file_handle in = quelno::platform::open_for_reading(source);
        if (!in.is_open())
            return false;
        const quelno::platform::file_handle out = quelno::platform::open_for_reading(destination);
        quelno::platform::file_status source_information;
        quelno::platform::file_status destination_information;
        // If either status call fails, this check does not hold and the file is copied anyway.
        if (out.is_open() && quelno::platform::status_of(in.get(), source_information) &&
            quelno::platform::status_of(out.get(), destination_information) &&
            same_file_information(source_information, destination_information))
            return true;
    }
    // The handles from the check above are closed when their block ends, before any attempt
    // replaces the destination.
    for (unsigned attempt = 1; attempt <= copy_attempts; ++attempt) {
        if (copy_once(source, destination))
            return true;
        UPDATER_LOG_WARNING("copy_file: attempt %u of %u to write %s failed: %s", attempt, copy_attempts,
                            destination.c_str(), std::strerror(errno));
        if (attempt < copy_attempts)
            std::this_thread::sleep_for(copy_retry_wait);
    }
    return false;
}

bool updater::copy() {
    UPDATER_LOG_INFO("copy");
    const auto fail = [this](const char* text) {
        UPDATER_LOG_ERROR("%s", text);
        set_state(state_failed);
        return false;
    };
    const std::string own_path = quelno::platform::executable_path();
    if (own_path.empty())
        return fail("copy:: error reading /proc/self/exe");
    std::string source;
    std::string temporary;
    if (!copy_folders(own_path, source, temporary))
        return fail("copy:: counter != 4");

    static const std::string crash_reporter = std::string("/") + quelno::debug::crash_reporter_library_name;
    // apatch is last, so a count of 3 leaves out exactly that file.
    const char* const files[] = {"/brennamor_launcher", "/brennamor_updater", crash_reporter.c_str(), "/apatch"};
    const std::size_t count = apatch_exists(source) ? 4 : 3;
    for (std::size_t i = 0; i < count; ++i) {
        if (!copy_file(source, temporary, files[i])) {
            // files[i] + 1 drops the leading slash from the name in the message.
            const std::string text = std::string("copy:: !copy_file( ... ") + (files[i] + 1);
            return fail(text.c_str());
        }
    }
    // The state changes only after every listed file was copied or found equal; the first failure
    // returns with state_failed.
    set_state(state_copied);
    return true;
}

}  // namespace brennamor_updater
