#pragma once
// Opening, writing and closing files, each asking the error callback whether
// to try again when it fails (codes error_code_open, error_code_write,
// error_code_close). The messages are the caller's: they differ per caller.

#include <cstddef>
#include <cstdio>
#include <memory>

#include "package/installer_types.h"

namespace brennamor::package {

struct stream_closer {
    void operator()(std::FILE* stream) const noexcept { std::fclose(stream); }
};
using unique_stream = std::unique_ptr<std::FILE, stream_closer>;

// Null when the open failed and on_error declined another try. Callers open
// close-on-exec ("e" in mode): the script's shell commands must not inherit
// the file.
unique_stream open_retrying(const char* path, const char* mode, const error_callback& on_error);

// A stream for writing a patch target: unbuffered, so that a short write is
// seen with the count that reached the file and a retry writes exactly the rest.
unique_stream open_target_retrying(const char* path, const error_callback& on_error);

// Writes size bytes; after a short write asks on_error and writes the bytes not
// yet written while it answers true. The count written: size, or less when
// on_error declined.
std::size_t write_retrying(std::FILE* stream, const void* data, std::size_t size, const error_callback& on_error);

// Flushes (retrying while on_error answers true) and closes; false when the
// data may not all have reached the file. The stream is closed either way.
bool close_retrying(unique_stream stream, const error_callback& on_error);

}  // namespace brennamor::package
