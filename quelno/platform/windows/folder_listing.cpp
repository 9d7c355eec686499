#include "quelno/platform/folder_listing.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "quelno/platform/windows/wide_text.h"

namespace quelno::platform {

using windows::last_errno;
using windows::narrow;
using windows::widen;

namespace {

file_kind kind_of(DWORD attributes) noexcept {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? file_kind::link
           : (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0   ? file_kind::directory
                                                            : file_kind::file;
}

// Why a folder could not be listed: a file in its place is no folder, as
// ENOTDIR says elsewhere, where Windows tells only that the path is wrong.
int listing_error(const std::wstring& folder) noexcept {
    const int error = last_errno();
    const DWORD attributes = ::GetFileAttributesW(folder.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return ENOTDIR;
    return error;
}

}  // namespace

bool list_folder(const std::string& folder, std::vector<folder_entry>& entries) {
    entries.clear();
    const std::wstring wide = widen(folder);
    if (wide.empty()) {
        errno = folder.empty() ? ENOENT : EINVAL;
        return false;
    }
    const bool ends_in_separator = wide.back() == L'/' || wide.back() == L'\\';
    const std::wstring pattern = wide + (ends_in_separator ? L"*" : L"\\*");
    WIN32_FIND_DATAW found{};
    HANDLE listing = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                        nullptr, 0);
    if (listing == INVALID_HANDLE_VALUE) {
        // A drive's root has no "." entry, so an empty one finds nothing at all.
        if (::GetLastError() == ERROR_FILE_NOT_FOUND)
            return true;
        errno = listing_error(wide);
        return false;
    }
    int error = 0;
    do {
        const std::wstring_view name = found.cFileName;
        if (name == L"." || name == L"..")
            continue;
        entries.push_back({narrow(name), kind_of(found.dwFileAttributes)});
    } while (::FindNextFileW(listing, &found) != 0);
    if (::GetLastError() != ERROR_NO_MORE_FILES)
        error = last_errno();
    ::FindClose(listing);
    std::sort(entries.begin(), entries.end(),
              [](const folder_entry& a, const folder_entry& b) { return a.name < b.name; });
    errno = error;
    return error == 0;
}

}  // namespace quelno::platform
