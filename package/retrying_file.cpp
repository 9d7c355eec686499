#include "package/retrying_file.h"

namespace brennamor::package {

unique_stream open_retrying(const char* path, const char* mode, const error_callback& on_error) {
    for (;;) {
        if (std::FILE* stream = std::fopen(path, mode))
            return unique_stream(stream);
        if (!ask_retry(on_error, error_code_open))
            return nullptr;
    }
}

unique_stream open_target_retrying(const char* path, const error_callback& on_error) {
    unique_stream stream = open_retrying(path, "wbe", on_error);
    if (stream)
        std::setvbuf(stream.get(), nullptr, _IONBF, 0);
    return stream;
}

std::size_t write_retrying(std::FILE* stream, const void* data, std::size_t size, const error_callback& on_error) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::size_t written = 0;
    while (written < size) {
        written += std::fwrite(bytes + written, 1, size - written, stream);
        if (written == size)
            break;
        std::clearerr(stream);
        if (!ask_retry(on_error, error_code_write))
            break;
    }
    return written;
}

bool close_retrying(unique_stream stream, const error_callback& on_error) {
    // The data reaches the file before the stream goes, so a failure here can be tried again.
    while (std::fflush(stream.get()) != 0) {
        std::clearerr(stream.get());
        if (!ask_retry(on_error, error_code_close))
            return false;
    }
    return std::fclose(stream.release()) == 0;
}

}  // namespace brennamor::package
