/*
 * Runs a program on Windows and gathers everything it writes to standard output and error, plus
 * its exit status, into a program_result. run_program quotes each argument into one command line
 * with append_argument. It then makes an anonymous pipe, gives the child the pipe's write end for
 * both output streams and the NUL device for input, reads the pipe until it ends, and waits for
 * the process. owned_handle closes each handle when it leaves scope, so every early return
 * releases what was opened before it. If the pipe cannot be made or the process cannot start, the
 * Windows error goes into the output text and this code sets no status.
 */
#include "tests/support/program_run.h"

#include <windows.h>

#include "quelno/platform/windows/wide_text.h"

namespace test_support {

namespace {

// One argument as the C runtime's command-line parser reads it back:
// quoted, with the backslashes before a quote (and before the closing one) doubled.
void append_argument(std::wstring& line, const std::wstring& argument) {
    // Arguments are separated by one blank.
    if (!line.empty())
        line += L' ';
    // A non-empty argument with no blank, tab, newline, vertical tab or quote goes in as it is. An
    // empty argument still gets quotes, so it stays an argument.
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    // Backslashes are held back because their meaning depends on what follows them: they are
    // literal unless a quote comes next.
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Before a quote, n backslashes become 2n+1. For example, a\"b becomes a\\\"b, which the
        // parser reads back as one backslash and a literal quote.
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// Owns one HANDLE and closes it on reset or destruction. Copying is deleted so that no handle is
// closed twice. out() lets Windows calls fill the handle in place.
class owned_handle {
public:
    explicit owned_handle(HANDLE handle = nullptr) : m_handle(handle) {}
    ~owned_handle() { reset(); }
    owned_handle(const owned_handle&) = delete;
    owned_handle& operator=(const owned_handle&) = delete;
    HANDLE get() const { return m_handle; }
    HANDLE* out() { return &m_handle; }
    void reset() {
        // Null and INVALID_HANDLE_VALUE both count as empty, because CreateFileW returns the
        // latter on failure.
        if (m_handle != nullptr && m_handle != INVALID_HANDLE_VALUE)
            ::CloseHandle(m_handle);
        m_handle = nullptr;
    }

private:
    HANDLE m_handle;
};

}  // namespace

program_result run_program(const std::vector<std::string>& arguments) {
    namespace windows = quelno::platform::windows;
    program_result result;
    // With no arguments, no program is run and the result is returned as constructed.
    if (arguments.empty())
        return result;
    std::wstring line;
    for (const std::string& argument : arguments)
        append_argument(line, windows::widen(argument));
    // Passing the program as the application name means Windows does not search the path for it.
    const std::wstring program = windows::widen(arguments[0]);

    // The inherit flag lets the pipe ends and the NUL handle be handed to the child.
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    owned_handle read_end, write_end;
    // Only the write end is handed down; the child gets no copy of the read end.
    if (!::CreatePipe(read_end.out(), write_end.out(), &inherited, 0) ||
        !::SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0)) {
        result.output = "cannot make a pipe: Windows error " + std::to_string(::GetLastError());
        return result;
    }
    // The child's input is NUL, so any read it makes sees end of file at once.
    owned_handle nothing(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                                       OPEN_EXISTING, 0, nullptr));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nothing.get();
    startup.hStdOutput = write_end.get();
    startup.hStdError = write_end.get();
    PROCESS_INFORMATION started{};
    // CreateProcessW may modify the command line, so it gets line's writable buffer. TRUE passes
    // the inheritable handles to the child.
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                          &startup, &started)) {
        result.output = "cannot start " + arguments[0] + ": Windows error " + std::to_string(::GetLastError());
        return result;
    }
    owned_handle process(started.hProcess), thread(started.hThread);
    // Our copy of the write end goes, so that the read ends when the child's does.
    write_end.reset();
    char buffer[4096];
    DWORD got = 0;
    // The loop ends when ReadFile fails or returns zero bytes, which happens once every write end
    // is closed.
    while (::ReadFile(read_end.get(), buffer, sizeof buffer, &got, nullptr) && got > 0)
        result.output.append(buffer, got);
    ::WaitForSingleObject(process.get(), INFINITE);
    DWORD code = 0;
    // status is set only when the exit code can be read.
    if (::GetExitCodeProcess(process.get(), &code))
        result.status = static_cast<int>(code);
    return result;
}

}  // namespace test_support
