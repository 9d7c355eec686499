#include "quelno/platform/process.h"

#include <windows.h>
#include <tlhelp32.h>

#include <cwchar>

#include "quelno/platform/windows/wide_text.h"

namespace quelno::platform {

bool debugger_attached() noexcept { return ::IsDebuggerPresent() != 0; }

std::string executable_path() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            return {};
        if (length < path.size()) {
            path.resize(length);
            return windows::narrow(path);
        }
        if (path.size() >= 32768)
            return {};
        path.resize(path.size() * 2);
    }
}

int count_processes_named(const char* name) noexcept {
    // Executables carry ".exe" here; the name asked for is the program's own.
    wchar_t wanted[MAX_PATH];
    if (::MultiByteToWideChar(CP_UTF8, 0, name, -1, wanted, MAX_PATH - 4) == 0)
        return -1;
    std::wcscat(wanted, L".exe");
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return -1;
    int count = 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more != 0; more = ::Process32NextW(snapshot, &entry))
        if (::_wcsicmp(entry.szExeFile, wanted) == 0)
            ++count;
    ::CloseHandle(snapshot);
    return count;
}

const char* running_image() noexcept {
    // Asked where the heap may not be trusted: filled once, kept in static storage.
    static char image[MAX_PATH * 3] = {};
    if (image[0] == '\0') {
        wchar_t wide[MAX_PATH];
        const DWORD length = ::GetModuleFileNameW(nullptr, wide, MAX_PATH);
        if (length > 0 && length < MAX_PATH)
            ::WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length) + 1, image, sizeof image, nullptr, nullptr);
    }
    return image;
}

// A write to a closed pipe is an error return on Windows, never a signal.
void ignore_broken_pipe_signal() noexcept {}

}  // namespace quelno::platform
