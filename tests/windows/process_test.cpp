// The running executable's path and counting processes by program name.

#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quelno/platform/files.h"
#include "quelno/platform/process.h"
#include "test_folder.h"

namespace {

using namespace quelno::platform;
using windows_tests::test_folder;

TEST(windows_process, the_executable_path_names_this_test_program) {
    const std::string path = executable_path();
    ASSERT_GT(path.size(), 4u);
    EXPECT_EQ(path.substr(path.size() - 4), ".exe");
    EXPECT_NE(path.find("windows_platform_tests"), std::string::npos);
    EXPECT_EQ(query_path(path), path_kind::file);
    EXPECT_EQ(std::string(running_image()), path);
    EXPECT_FALSE(debugger_attached());
}

// Started children, each ended and released however the test leaves.
class children {
public:
    children() = default;
    children(const children&) = delete;
    children& operator=(const children&) = delete;
    ~children() {
        for (HANDLE child : m_handles) {
            ::TerminateProcess(child, 1);
            ::WaitForSingleObject(child, 10000);
            ::CloseHandle(child);
        }
    }

    // Starts program with arguments; false when it could not be started.
    // Detached, so no console host is made for it: under wine a console host
    // whose child is ended before attaching stays behind, holding the test
    // runner's output open.
    bool start(const std::wstring& program, const std::wstring& arguments) {
        std::wstring line = L"\"" + program + L"\" " + arguments;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        if (::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr,
                             &startup, &process) == 0)
            return false;
        ::CloseHandle(process.hThread);
        m_handles.push_back(process.hProcess);
        return true;
    }

    // Ends child index and waits (bounded) until it is gone.
    bool end(std::size_t index) {
        return ::TerminateProcess(m_handles[index], 1) != 0 &&
               ::WaitForSingleObject(m_handles[index], 10000) == WAIT_OBJECT_0;
    }

private:
    std::vector<HANDLE> m_handles;
};

TEST(windows_process, processes_are_counted_by_program_name_without_the_exe_suffix_in_any_case) {
    test_folder folder;
    // A name of this test's own, so that nothing else running counts.
    const std::string name = "Counted-" + std::to_string(::GetCurrentProcessId());
    const std::filesystem::path copy = folder.path() / (std::wstring(name.begin(), name.end()) + L".exe");
    ASSERT_TRUE(std::filesystem::copy_file(SLEEPER_PATH, copy));
    EXPECT_EQ(count_processes_named(name.c_str()), 0);
    children started;
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(started.start(copy.wstring(), L"60"));
    EXPECT_EQ(count_processes_named(name.c_str()), 2);
    std::string lower = name;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(count_processes_named(lower.c_str()), 2);
    ASSERT_TRUE(started.end(0));
    EXPECT_EQ(count_processes_named(name.c_str()), 1);
    ASSERT_TRUE(started.end(1));
    EXPECT_EQ(count_processes_named(name.c_str()), 0);
}

}  // namespace
