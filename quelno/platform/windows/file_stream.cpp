/*
 * Wraps C runtime stream calls for UTF-8 paths and 64-bit offsets. Paths are widened for _wfopen,
 * and each offset or size is checked against INT64_MAX before being cast for _fseeki64 or
 * _chsize_s, so a larger value fails instead of turning negative.
 */
#include "quelno/platform/file_stream.h"

#include <io.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "quelno/platform/windows/wide_text.h"

namespace quelno::platform {

namespace {

bool fits_offset(std::uint64_t value) noexcept { return value <= static_cast<std::uint64_t>(INT64_MAX); }

}  // namespace

std::FILE* open_stream(const char* path, const char* mode) noexcept {
    const std::wstring wide_path = windows::widen(path);
    // An empty wide path, whatever it was widened from, is reported as ENOENT without calling
    // _wfopen.
    if (wide_path.empty()) {
        errno = ENOENT;
        return nullptr;
    }
    // The C runtime spells "not inherited by child processes" N.
    std::wstring wide_mode;
    // Every other character is copied unchanged, so "rbe" becomes L"rbN".
    for (const char* c = mode; *c != '\0'; ++c)
        wide_mode += *c == 'e' ? L'N' : static_cast<wchar_t>(*c);
    return ::_wfopen(wide_path.c_str(), wide_mode.c_str());
}

bool seek_stream(std::FILE* stream, std::uint64_t offset) noexcept {
    return fits_offset(offset) && ::_fseeki64(stream, static_cast<__int64>(offset), SEEK_SET) == 0;
}

bool skip_in_stream(std::FILE* stream, std::uint64_t count) noexcept {
    return fits_offset(count) && ::_fseeki64(stream, static_cast<__int64>(count), SEEK_CUR) == 0;
}

// _ftelli64 reports failure as -1, which passes through the cast unchanged.
std::int64_t stream_position(std::FILE* stream) noexcept { return static_cast<std::int64_t>(::_ftelli64(stream)); }

bool stream_file_size(std::FILE* stream, std::uint64_t& size) noexcept {
    const __int64 length = ::_filelengthi64(::_fileno(stream));
    if (length < 0)
        return false;
    size = static_cast<std::uint64_t>(length);
    return true;
}

bool truncate_stream_file(std::FILE* stream, std::uint64_t size) noexcept {
    return fits_offset(size) && ::_chsize_s(::_fileno(stream), static_cast<__int64>(size)) == 0;
}

int stream_descriptor(std::FILE* stream) noexcept { return ::_fileno(stream); }

}  // namespace quelno::platform
