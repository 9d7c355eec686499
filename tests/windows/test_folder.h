#pragma once
// A fresh folder under the system's temporary folder, removed with what is in it.

#include <windows.h>

#include <filesystem>
#include <string>

namespace windows_tests {

class test_folder {
public:
    test_folder() {
        wchar_t base[MAX_PATH];
        ::GetTempPathW(MAX_PATH, base);
        m_path = std::filesystem::path(base) /
                 (L"brennamor-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(++s_count));
        std::filesystem::create_directories(m_path);
    }
    ~test_folder() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    test_folder(const test_folder&) = delete;
    test_folder& operator=(const test_folder&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    // name inside the folder, as the UTF-8 text the platform layer takes.
    std::string utf8(const std::wstring& name) const {
        const std::u8string text = (m_path / name).generic_u8string();
        return std::string(text.begin(), text.end());
    }

private:
    std::filesystem::path m_path;
    static inline int s_count = 0;
};

// Makes link name a symbolic link to target, both in folder; false when this
// system made none (wine answers success without making one, so it is checked).
inline bool make_symbolic_link(const test_folder& folder, const std::wstring& link, const std::wstring& target) {
    const std::wstring link_path = (folder.path() / link).wstring();
    const std::wstring target_path = (folder.path() / target).wstring();
    const bool made = ::CreateSymbolicLinkW(link_path.c_str(), target_path.c_str(), 0) != 0;
    const DWORD attributes = ::GetFileAttributesW(link_path.c_str());
    return made && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// A program path as Windows writes it ("Z:\\work\\..." for the "/work/..." that
// the build names under wine): start.exe takes a leading "/" for a switch.
inline std::string windows_path(const char* path) {
    const std::filesystem::path whole = std::filesystem::absolute(std::filesystem::path(path)).make_preferred();
    const std::u8string text = whole.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace windows_tests
