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

// Starts program with arguments, without a window; the handle is the caller's.
HANDLE start_program(const std::wstring& program, const std::wstring& arguments) {
    std::wstring line = L"\"" + program + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                         &startup, &process) == 0)
        return nullptr;
    ::CloseHandle(process.hThread);
    return process.hProcess;
}

TEST(windows_process, processes_are_counted_by_program_name_without_the_exe_suffix_in_any_case) {
    test_folder folder;
    // A name of this test's own, so that nothing else running counts.
    const std::string name = "Counted-" + std::to_string(::GetCurrentProcessId());
    const std::filesystem::path copy = folder.path() / (std::wstring(name.begin(), name.end()) + L".exe");
    ASSERT_TRUE(std::filesystem::copy_file(SLEEPER_PATH, copy));
    EXPECT_EQ(count_processes_named(name.c_str()), 0);
    std::vector<HANDLE> children;
    for (int i = 0; i < 2; ++i) {
        children.push_back(start_program(copy.wstring(), L"60"));
        ASSERT_NE(children.back(), nullptr);
    }
    EXPECT_EQ(count_processes_named(name.c_str()), 2);
    std::string lower = name;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(count_processes_named(lower.c_str()), 2);
    ::TerminateProcess(children[0], 1);
    ::WaitForSingleObject(children[0], 10000);
    EXPECT_EQ(count_processes_named(name.c_str()), 1);
    ::TerminateProcess(children[1], 1);
    ::WaitForSingleObject(children[1], 10000);
    EXPECT_EQ(count_processes_named(name.c_str()), 0);
    for (HANDLE child : children)
        ::CloseHandle(child);
}

}  // namespace
