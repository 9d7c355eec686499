#include "package/retrying_file.h"

namespace brennamor::package {

namespace {

bool try_again(const error_callback& on_error, unsigned code) { return on_error && on_error(code); }

}  // namespace

unique_stream open_retrying(const char* path, const char* mode, const error_callback& on_error) {
    for (;;) {
        if (std::FILE* stream = std::fopen(path, mode))
            return unique_stream(stream);
        if (!try_again(on_error, error_code_open))
            return nullptr;
    }
}

unique_stream open_target_retrying(const char* path, const error_callback& on_error) {
    unique_stream stream = open_retrying(path, "wb", on_error);
    if (stream)
        std::setvbuf(stream.get(), nullptr, _IONBF, 0);
    return stream;
}

bool write_retrying(std::FILE* stream, const void* data, std::size_t size, const error_callback& on_error) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const std::size_t written = std::fwrite(bytes, 1, size, stream);
        bytes += written;
        size -= written;
        if (size == 0)
            break;
        std::clearerr(stream);
        if (!try_again(on_error, error_code_write))
            return false;
    }
    return true;
}

bool close_retrying(unique_stream stream, const error_callback& on_error) {
    while (std::fflush(stream.get()) != 0) {
        std::clearerr(stream.get());
        if (!try_again(on_error, error_code_close))
            return false;
    }
    return std::fclose(stream.release()) == 0;
}

}  // namespace brennamor::package
