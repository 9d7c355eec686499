// The launcher session's named pipe on Windows: the game's name at the 30th
// UTF-16 unit, the first instance of its name (a pipe made before under that
// name, or a second server after it, is refused), and a DACL that names this
// process's user alone.

#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>

#include <string>
#include <vector>

#include "quelno/platform/windows/wide_text.h"
#include "tools/launcher/launcher_session.h"
#include "tools/launcher/windows/launcher_pipe.h"

namespace {

using quelno::platform::windows::widen;

std::wstring unique_name(const wchar_t* what) {
    return L"\\\\.\\pipe\\brennamor-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + what;
}

// A server of the name with Windows' defaults: any number of instances.
HANDLE other_server(const std::wstring& name) {
    return ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0,
                              nullptr);
}

std::vector<unsigned long long> token_user() {
    HANDLE token = nullptr;
    EXPECT_NE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token), 0);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned long long> buffer(size / sizeof(unsigned long long) + 1);
    EXPECT_NE(::GetTokenInformation(token, TokenUser, buffer.data(), size, &size), 0);
    ::CloseHandle(token);
    return buffer;
}

TEST(launcher_session_pipe, the_game_name_starts_at_the_thirtieth_utf16_unit) {
    // "gäme" and a character outside the Basic Multilingual Plane (two units).
    for (const std::string& game : {std::string("brennamor"), std::string("g\xc3\xa4me\xf0\x9d\x84\x9e")}) {
        launcher::launcher_session session;
        std::string error;
        ASSERT_TRUE(session.listen(game, error)) << error;
        const std::wstring name = widen(session.pipe_name());
        EXPECT_EQ(name.substr(0, 19), L"\\\\.\\pipe\\brennamor-");
        EXPECT_EQ(name.substr(29), widen(game));
        EXPECT_EQ(name[28], L'.');
    }
    launcher::launcher_session session;
    std::string error;
    EXPECT_FALSE(session.listen("a\\b", error));
    EXPECT_NE(error, "");
}

TEST(launcher_session_pipe, a_second_server_of_the_name_is_refused_either_way) {
    launcher::launcher_session session;
    std::string error;
    ASSERT_TRUE(session.listen("brennamor", error)) << error;
    HANDLE second = other_server(widen(session.pipe_name()));
    EXPECT_EQ(second, INVALID_HANDLE_VALUE);
    if (second != INVALID_HANDLE_VALUE)
        ::CloseHandle(second);

    // A pipe somebody made first under the name is not joined as another instance.
    const std::wstring name = unique_name(L"squatted");
    HANDLE squatter = other_server(name);
    ASSERT_NE(squatter, INVALID_HANDLE_VALUE);
    HANDLE ours = launcher::create_launcher_pipe(name);
    EXPECT_EQ(ours, INVALID_HANDLE_VALUE);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    if (ours != INVALID_HANDLE_VALUE)
        ::CloseHandle(ours);
    ::CloseHandle(squatter);
}

TEST(launcher_session_pipe, the_dacl_admits_the_current_user_alone) {
    const std::wstring name = unique_name(L"dacl");
    HANDLE pipe = launcher::create_launcher_pipe(name);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << ::GetLastError();
    ACL* dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                                &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_NE(dacl, nullptr);  // a null DACL would admit everyone
    ASSERT_EQ(dacl->AceCount, 1);
    void* entry = nullptr;
    ASSERT_NE(::GetAce(dacl, 0, &entry), 0);
    const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    std::vector<unsigned long long> user = token_user();
    EXPECT_NE(::EqualSid(const_cast<DWORD*>(&ace->SidStart), reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid), 0);
    // Read and write, as given or as the pipe's generic mapping made them.
    const ACCESS_MASK mask = ace->Mask;
    EXPECT_TRUE((mask & (GENERIC_READ | GENERIC_WRITE)) == (GENERIC_READ | GENERIC_WRITE) ||
                (mask & (FILE_GENERIC_READ | FILE_GENERIC_WRITE)) == (FILE_GENERIC_READ | FILE_GENERIC_WRITE))
        << std::hex << mask;
    EXPECT_EQ(mask & (GENERIC_ALL | WRITE_DAC | WRITE_OWNER), 0u) << std::hex << mask;
    ::LocalFree(descriptor);

    // The user it names opens it, as the updater does.
    HANDLE client = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, nullptr);
    EXPECT_NE(client, INVALID_HANDLE_VALUE) << ::GetLastError();
    if (client != INVALID_HANDLE_VALUE)
        ::CloseHandle(client);
    ::CloseHandle(pipe);
}

}  // namespace
