#pragma once
// Opening, writing and closing files, each asking the error callback whether
// to try again when it fails (codes error_code_open, error_code_write,
// error_code_close). The messages are the caller's: they differ per caller;
// each step keeps the system's reason for them.

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

#include <boost/system/error_code.hpp>

#include "package/installer_types.h"
#include "quelno/platform/replacing_file.h"

namespace brennamor::package {

struct stream_closer {
    void operator()(std::FILE* stream) const noexcept { std::fclose(stream); }
};
using unique_stream = std::unique_ptr<std::FILE, stream_closer>;

// The system's reason for the last failure of a step, for messages: ": No
// space left on device", or "" when there is none.
class failure_reason {
public:
    void set(int system_error) noexcept {
        m_error = system_error;
        m_refusal = false;
        m_text.clear();
    }
    void set(const boost::system::error_code& error);
    int system_error() const noexcept { return m_error; }
    // A failure that trying again cannot mend (a link where a file must be).
    bool is_refusal() const noexcept { return m_refusal; }
    std::string text() const;

private:
    int m_error = 0;
    bool m_refusal = false;
    std::string m_text;  // the reason in the error's own words, for errors that are not the system's
};

// Null when the open failed and on_error declined another try. Callers open
// close-on-exec ("e" in mode): the script's shell commands must not inherit
// the file.
unique_stream open_retrying(const char* path, const char* mode, const error_callback& on_error,
                            failure_reason* reason = nullptr);

// Writes size bytes; after a short write asks on_error and writes the bytes not
// yet written while it answers true. The count written: size, or less when
// on_error declined (or is empty: then one attempt is made).
std::size_t write_retrying(std::FILE* stream, const void* data, std::size_t size, const error_callback& on_error,
                           failure_reason* reason = nullptr);

// Flushes (retrying while on_error answers true) and closes; false when the
// data may not all have reached the file. The stream is closed either way.
bool close_retrying(unique_stream stream, const error_callback& on_error, failure_reason* reason = nullptr);

// A patch's result, written beside the target under a temporary name and
// renamed over it by commit() when whole: the target, which may be the source
// or the patch itself, stays as it was until then and after any failure. The
// stream is unbuffered, so that a short write is seen with the count that
// reached the file and a retry writes exactly the rest.
class replacing_target {
public:
    // mode: the permission bits the result gets (quelno::platform::default_file_mode
    // for a new file's). Asks code 2 while the temporary cannot be made, but
    // for a refusal (a link that is not followed): trying again changes nothing.
    bool open(const char* target, int mode, const error_callback& on_error,
              const quelno::platform::replacing_options& options = {});
    std::FILE* stream() const noexcept { return m_stream.get(); }
    // Flushes (code 3 retries), syncs and renames over the target.
    bool commit(const error_callback& on_error);
    failure_reason& reason() noexcept { return m_reason; }

private:
    quelno::platform::replacing_file m_file;
    unique_stream m_stream;
    failure_reason m_reason;
};

}  // namespace brennamor::package
