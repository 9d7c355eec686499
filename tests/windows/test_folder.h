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

// A program path as Windows writes it ("Z:\\work\\..." for the "/work/..." that
// the build names under wine): start.exe takes a leading "/" for a switch.
inline std::string windows_path(const char* path) {
    const std::filesystem::path whole = std::filesystem::absolute(std::filesystem::path(path)).make_preferred();
    const std::u8string text = whole.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace windows_tests
