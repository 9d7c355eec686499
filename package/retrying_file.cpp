/*
 * Wraps each file step in a loop that asks the host's error callback whether to try again, and
 * records the system's reason in a failure_reason for the caller's message. replacing_target ties
 * the steps together. open makes a temporary beside the target and writes through an unbuffered
 * stream on a duplicated descriptor, and callers write with write_retrying. commit must then flush
 * and close that stream before the temporary is synced and renamed over the target. Any failure
 * before the rename discards the temporary, so the target is left as it was.
 */
#include "package/retrying_file.h"

#include <cerrno>
#include <cstring>

#include "quelno/platform/confined_folders.h"
#include "quelno/platform/fd_io.h"
#include "quelno/platform/file_stream.h"

namespace brennamor::package {

namespace {

// Records errno into the caller's failure_reason; when a caller passed none, the recording is
// skipped.
void note(failure_reason* reason, int system_error) {
    if (reason != nullptr)
        reason->set(system_error);
}

}  // namespace

void failure_reason::set(const boost::system::error_code& error) {
    // The platform reports the system's own codes; the texts and checks here
    // are errno's, and other errors keep their own words.
    const boost::system::error_condition condition = error.default_error_condition();
    // An error that maps to a generic (errno) condition keeps its value, and text() later takes
    // its words from strerror. Any other category becomes EIO and keeps its own message, so text()
    // prints that message rather than EIO's strerror text.
    const bool system = condition.category() == boost::system::generic_category();
    m_error = system ? condition.value() : EIO;
    m_refusal = quelno::platform::is_refusal(error);
    m_text = system ? std::string() : error.message();
}

std::string failure_reason::text() const {
    if (!m_text.empty())
        return ": " + m_text;
    // Example: m_error ENOSPC with no text gives ": " plus strerror's words; a zero code with no
    // text gives "", so callers can append the result unconditionally.
    return m_error == 0 ? std::string() : std::string(": ") + std::strerror(m_error);
}

unique_stream open_retrying(const char* path, const char* mode, const error_callback& on_error, failure_reason* reason) {
    for (;;) {
        if (std::FILE* stream = quelno::platform::open_stream(path, mode))
            return unique_stream(stream);
        note(reason, errno);
        if (!ask_retry(on_error, error_code_open))
            return nullptr;
    }
}

std::size_t write_retrying(std::FILE* stream, const void* data, std::size_t size, const error_callback& on_error,
                           failure_reason* reason) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::size_t written = 0;
    while (written < size) {
        // fwrite returns the count that got through, so adding it lets a retry resume at bytes +
        // written rather than rewriting from the start.
        written += std::fwrite(bytes + written, 1, size - written, stream);
        if (written == size)
            break;
        note(reason, errno);
        // Resets the stream's error indicator before the next attempt, so a retry is not made on a
        // stream still marked failed.
        std::clearerr(stream);
        if (!ask_retry(on_error, error_code_write))
            break;
    }
    // When the host declines, the partial count comes back and the caller compares it with size.
    return written;
}

bool close_retrying(unique_stream stream, const error_callback& on_error, failure_reason* reason) {
    // The data reaches the file before the stream goes, so a failure here can be tried again.
    while (std::fflush(stream.get()) != 0) {
        note(reason, errno);
        std::clearerr(stream.get());
        if (!ask_retry(on_error, error_code_close))
            return false;
    }
    // release hands the FILE to fclose so the unique_ptr does not close it a second time; a close
    // error after a clean flush is recorded but not retried, since the stream is gone.
    if (std::fclose(stream.release()) != 0) {
        note(reason, errno);
        return false;
    }
    return true;
}

bool replacing_target::open(const char* target, int mode, const error_callback& on_error,
                            const quelno::platform::replacing_options& options) {
    // Dropping any earlier stream and reason first lets the same object be opened again.
    m_stream.reset();
    m_reason = failure_reason();
    for (;;) {
        boost::system::error_code error;
        if (m_file.open(target, mode, error, options)) {
            // The stream writes through a descriptor of its own; m_file keeps
            // the original to sync and close after the stream is closed.
            const int copy = quelno::platform::duplicate_descriptor(m_file.descriptor());
            if (copy >= 0 && (m_stream = unique_stream(quelno::platform::unbuffered_write_stream(copy))))
                return true;
            // ENOMEM is reported when the failed duplication or stream creation left errno at
            // zero.
            error.assign(errno != 0 ? errno : ENOMEM, boost::system::generic_category());
            // Discarding the temporary before asking means each attempt starts with no leftover
            // file beside the target.
            m_file.discard();
        }
        m_reason.set(error);
        // A refusal returns at once without asking the host, since another try would meet the same
        // link.
        if (m_reason.is_refusal() || !ask_retry(on_error, error_code_open))
            return false;
    }
}

bool replacing_target::commit(const error_callback& on_error) {
    // A missing stream or a close that may have lost data both drop the temporary, so nothing is
    // renamed over the target.
    if (!m_stream || !close_retrying(std::move(m_stream), on_error, &m_reason)) {
        m_file.discard();
        return false;
    }
    boost::system::error_code error;
    // m_file syncs and renames only after the stream is closed, so the renamed file holds every
    // byte that was written.
    if (!m_file.commit(error)) {
        m_reason.set(error);
        return false;
    }
    return true;
}

}  // namespace brennamor::package
