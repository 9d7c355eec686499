#include "quelno/platform/shell.h"

#include <windows.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "quelno/platform/windows/wide_text.h"

namespace quelno::platform {

namespace {

// A handle closed on every path.
class owned_handle {
public:
    owned_handle() noexcept = default;
    explicit owned_handle(HANDLE handle) noexcept : m_handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    ~owned_handle() { reset(); }
    owned_handle(const owned_handle&) = delete;
    owned_handle& operator=(const owned_handle&) = delete;
    HANDLE get() const noexcept { return m_handle; }
    HANDLE* out() noexcept {
        reset();
        return &m_handle;
    }
    void reset() noexcept {
        if (m_handle != nullptr)
            ::CloseHandle(m_handle);
        m_handle = nullptr;
    }

private:
    HANDLE m_handle = nullptr;
};

// The attribute list that lets the command inherit exactly the given handles.
class inherited_handles {
public:
    explicit inherited_handles(std::vector<HANDLE> handles) : m_handles(std::move(handles)) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        m_storage.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(m_storage.data());
        m_ready = ::InitializeProcThreadAttributeList(list, 1, 0, &size) != 0;
        if (m_ready &&
            ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, m_handles.data(),
                                        m_handles.size() * sizeof(HANDLE), nullptr, nullptr) == 0) {
            ::DeleteProcThreadAttributeList(list);
            m_ready = false;
        }
    }
    ~inherited_handles() {
        if (m_ready)
            ::DeleteProcThreadAttributeList(list());
    }
    inherited_handles(const inherited_handles&) = delete;
    inherited_handles& operator=(const inherited_handles&) = delete;
    bool ready() const noexcept { return m_ready; }
    LPPROC_THREAD_ATTRIBUTE_LIST list() noexcept { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(m_storage.data()); }

private:
    std::vector<HANDLE> m_handles;
    std::vector<char> m_storage;
    bool m_ready = false;
};

std::wstring command_processor() {
    wchar_t path[MAX_PATH];
    const DWORD length = ::GetEnvironmentVariableW(L"ComSpec", path, MAX_PATH);
    if (length > 0 && length < MAX_PATH)
        return path;
    return L"cmd.exe";
}

std::wstring system_folder() {
    wchar_t path[MAX_PATH];
    const UINT length = ::GetSystemDirectoryW(path, MAX_PATH);
    return length > 0 && length < MAX_PATH ? std::wstring(path, length) : std::wstring();
}

// Keeps the last shell_output_tail bytes of what is waiting in the pipe.
void collect(HANDLE pipe, std::string& tail) {
    for (;;) {
        DWORD waiting = 0;
        if (::PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr) == 0 || waiting == 0)
            return;
        char buffer[4096];
        DWORD got = 0;
        if (::ReadFile(pipe, buffer, waiting < sizeof buffer ? waiting : sizeof buffer, &got, nullptr) == 0 || got == 0)
            return;
        tail.append(buffer, got);
        if (tail.size() > shell_output_tail)
            tail.erase(0, tail.size() - shell_output_tail);
    }
}

bool stop_requested(const std::atomic<std::uint32_t>* stop) noexcept { return stop != nullptr && stop->load() != 0; }

// Starts application (null: the line's first word) with line and waits for it.
// It runs in a job of its own, so that a stop ends everything it started, with
// standard input from NUL and its output and error into one pipe; it inherits
// no other handle of ours.
shell_result run_line(const wchar_t* application, std::wstring line, const std::atomic<std::uint32_t>* stop) {
    shell_result result;
    const auto fail = [&result]() {
        result.system_error = static_cast<int>(::GetLastError());
        return result;
    };
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    owned_handle read_end;
    owned_handle write_end;
    if (::CreatePipe(read_end.out(), write_end.out(), &inheritable, 0) == 0)
        return fail();
    ::SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
    owned_handle input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                     OPEN_EXISTING, 0, nullptr));
    if (input.get() == nullptr)
        return fail();
    inherited_handles handles({input.get(), write_end.get()});
    if (!handles.ready())
        return fail();
    // No kill-on-close: what a finished command leaves running may go on, as on POSIX.
    owned_handle job(::CreateJobObjectW(nullptr, nullptr));

    const std::wstring folder = system_folder();
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = write_end.get();
    startup.StartupInfo.hStdError = write_end.get();
    startup.lpAttributeList = handles.list();
    PROCESS_INFORMATION process{};
    if (::CreateProcessW(application, line.data(), nullptr, nullptr, TRUE,
                         CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                         nullptr, folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &process) == 0)
        return fail();
    owned_handle child(process.hProcess);
    owned_handle thread(process.hThread);
    const bool in_job = job.get() != nullptr && ::AssignProcessToJobObject(job.get(), child.get()) != 0;
    ::ResumeThread(thread.get());
    write_end.reset();
    input.reset();
    result.started = true;

    // The shell is waited for, not its output's end: a command may leave a
    // process behind that keeps the pipe open.
    for (;;) {
        const DWORD waited = ::WaitForSingleObject(child.get(), 100);
        collect(read_end.get(), result.output);
        if (waited == WAIT_OBJECT_0)
            break;
        if (waited == WAIT_FAILED)
            return fail();
        if (!result.stopped && stop_requested(stop)) {
            // Console programs have no polite stop to send; end the whole job.
            result.stopped = true;
            if (!in_job || ::TerminateJobObject(job.get(), 1) == 0)
                ::TerminateProcess(child.get(), 1);
        }
    }
    if (result.stopped && in_job)
        ::TerminateJobObject(job.get(), 1);
    DWORD status = 0;
    result.exit_status = ::GetExitCodeProcess(child.get(), &status) != 0 ? static_cast<int>(status) : -1;
    return result;
}

// The C runtime's reading of a command line: a word in double quotes, a quote
// inside it as \", and backslashes doubled only where a quote follows them.
void append_program_word(std::string& line, std::string_view word) {
    if (!line.empty())
        line += ' ';
    line += '"';
    std::size_t backslashes = 0;
    for (const char c : word) {
        if (c == '\\') {
            ++backslashes;
        } else {
            if (c == '"')
                line.append(backslashes + 1, '\\');
            backslashes = 0;
        }
        line += c;
    }
    line.append(backslashes, '\\');
    line += '"';
}

}  // namespace

// cmd.exe /v:on /x:on /s /c "command": with /s the outer quotes go and the
// command stays as written.
shell_result run_shell_command(const char* command, const std::atomic<std::uint32_t>* stop) {
    const std::wstring processor = command_processor();
    return run_line(processor.c_str(),
                    L"\"" + processor + L"\" /v:on /x:on /s /c \"" + windows::widen(command) + L"\"", stop);
}

std::string program_command_line(std::initializer_list<std::string_view> words) {
    std::string line;
    for (const std::string_view word : words)
        append_program_word(line, word);
    return line;
}

shell_result run_program_line(const char* line, const std::atomic<std::uint32_t>* stop) {
    return run_line(nullptr, windows::widen(line), stop);
}

}  // namespace quelno::platform
