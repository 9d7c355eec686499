#include "quelno/platform/unique_folder.h"

#include <windows.h>

#include <cerrno>
#include <random>

#include "quelno/platform/windows/wide_text.h"

namespace quelno::platform {

std::string make_unique_folder(const std::string& prefix) {
    static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device source;
    std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
    // A clash with an existing name only asks for another draw; a few hundred
    // of them in a row mean the folder cannot be written.
    for (int attempt = 0; attempt < 256; ++attempt) {
        std::string path = prefix;
        for (int i = 0; i < 6; ++i)
            path += letters[pick(source)];
        const std::wstring wide = windows::widen(path);
        if (wide.empty()) {
            errno = EINVAL;
            return {};
        }
        if (::CreateDirectoryW(wide.c_str(), nullptr) != 0)
            return path;
        if (::GetLastError() != ERROR_ALREADY_EXISTS) {
            errno = windows::last_errno();
            return {};
        }
    }
    errno = EEXIST;
    return {};
}

}  // namespace quelno::platform
