// The Windows session: a named pipe for this user alone, created by the launcher
// as its name's first instance; the updater started with CreateProcessW; the
// connect and each read overlapped, waited for with a timeout and left pending
// across calls (so a timeout loses no byte); the exit code from the process handle.

#include "tools/launcher/launcher_session.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <random>
#include <vector>

#include "quelno/platform/windows/wide_text.h"
#include "tools/launcher/windows/launcher_pipe.h"

namespace launcher {

namespace {

namespace win = quelno::platform::windows;

// "\\.\pipe\" (9 units), "brennamor-" (10), 9 random characters and "." make
// the 29 units before the game's name.
constexpr std::size_t prefix_length = 29;
constexpr std::wstring_view pipe_folder = L"\\\\.\\pipe\\brennamor-";
constexpr std::size_t random_length = 9;
static_assert(pipe_folder.size() + random_length + 1 == prefix_length);

std::wstring random_part() {
    static constexpr wchar_t digits[] = L"0123456789abcdefghijklmnopqrstuvwxyz";
    std::random_device source;
    std::wstring text;
    for (std::size_t i = 0; i < random_length; ++i)
        text.push_back(digits[source() % 36]);
    return text;
}

std::string system_message(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
        reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = length > 0 ? std::wstring(text, length) : std::wstring();
    ::LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' '))
        message.pop_back();
    return (message.empty() ? std::string("error") : win::narrow(message)) + " (" + std::to_string(code) + ")";
}

// One argument as the C runtime splits a command line: quoted when it holds
// blanks or quotes, with the backslashes before a quote (and before the
// closing quote) doubled.
std::wstring quoted(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return argument;
    std::wstring text = L"\"";
    for (auto it = argument.begin();; ++it) {
        std::size_t backslashes = 0;
        for (; it != argument.end() && *it == L'\\'; ++it)
            ++backslashes;
        if (it == argument.end()) {
            text.append(backslashes * 2, L'\\');
            break;
        }
        text.append(*it == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        text.push_back(*it);
    }
    text.push_back(L'"');
    return text;
}

// This process's environment with the extra NAME=VALUE entries replacing
// those of the same name (names compare without case, as Windows compares them).
std::wstring environment_block(const std::vector<std::wstring>& extra) {
    std::vector<std::wstring> entries;
    if (wchar_t* block = ::GetEnvironmentStringsW(); block != nullptr) {
        for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1)
            entries.emplace_back(entry);
        ::FreeEnvironmentStringsW(block);
    }
    for (const std::wstring& added : extra) {
        // A leading "=" belongs to the name (the "=C:" entries).
        const std::size_t name_length = added.find(L'=', 1) + 1;
        std::erase_if(entries, [&](const std::wstring& e) {
            return e.size() >= name_length && ::_wcsnicmp(e.c_str(), added.c_str(), name_length) == 0;
        });
        entries.push_back(added);
    }
    std::wstring text;
    for (const std::wstring& e : entries)
        text += e + L'\0';
    text += L'\0';
    return text;
}

}  // namespace

HANDLE create_launcher_pipe(const std::wstring& name) {
    HANDLE token = nullptr;
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token) == 0)
        return INVALID_HANDLE_VALUE;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned long long> user_buffer(size / sizeof(unsigned long long) + 1);
    const bool have_user = ::GetTokenInformation(token, TokenUser, user_buffer.data(), size, &size) != 0;
    const DWORD token_error = ::GetLastError();
    ::CloseHandle(token);
    if (!have_user) {
        ::SetLastError(token_error);
        return INVALID_HANDLE_VALUE;
    }
    PSID user = reinterpret_cast<TOKEN_USER*>(user_buffer.data())->User.Sid;

    // One entry: this user may read and write; nobody else may open the pipe.
    const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(user);
    std::vector<unsigned long long> acl_buffer(acl_size / sizeof(unsigned long long) + 1);
    auto* acl = reinterpret_cast<ACL*>(acl_buffer.data());
    SECURITY_DESCRIPTOR descriptor;
    if (::InitializeAcl(acl, acl_size, ACL_REVISION) == 0 ||
        ::AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_READ | GENERIC_WRITE, user) == 0 ||
        ::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) == 0 ||
        ::SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) == 0)
        return INVALID_HANDLE_VALUE;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
    HANDLE pipe = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096,
                                     4096, 0, &attributes);
    // The first instance, counted too: wine lets FILE_FLAG_FIRST_PIPE_INSTANCE
    // join a pipe that somebody else made under the name.
    DWORD instances = 0;
    if (pipe != INVALID_HANDLE_VALUE &&
        (::GetNamedPipeHandleStateW(pipe, nullptr, &instances, nullptr, nullptr, nullptr, 0) == 0 || instances != 1)) {
        ::CloseHandle(pipe);
        ::SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    return pipe;
}

struct launcher_session::native {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE process = nullptr;
    DWORD process_id = 0;
    // The connect, pending from listen until the updater comes.
    HANDLE connect_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED connect_operation{};
    bool connecting = false;
    bool connected = false;
    // The read, pending until bytes come, across as many timeouts as it takes;
    // the bytes it brought beyond what the caller took wait in held.
    HANDLE read_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE write_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED read_operation{};
    bool reading = false;
    std::uint8_t buffer[4096];
    std::size_t held_offset = 0;
    std::size_t held_size = 0;

    ~native() {
        for (HANDLE event : {connect_event, read_event, write_event})
            if (event != nullptr)
                ::CloseHandle(event);
    }

    std::size_t take_held(std::uint8_t* out, std::size_t size) {
        const std::size_t n = std::min(size, held_size);
        std::memcpy(out, buffer + held_offset, n);
        held_offset += n;
        held_size -= n;
        return n;
    }
};

launcher_session::launcher_session() : m_native(std::make_unique<native>()) {}

launcher_session::~launcher_session() {
    close_pipe();
    if (m_native->process != nullptr) {
        if (::WaitForSingleObject(m_native->process, 0) == WAIT_TIMEOUT) {
            ::TerminateProcess(m_native->process, 1);
            ::WaitForSingleObject(m_native->process, INFINITE);
        }
        ::CloseHandle(m_native->process);
    }
}

bool launcher_session::listen(const std::string& game, std::string& error) {
    const std::wstring wide_game = win::widen(game);
    if (wide_game.empty() || wide_game.find(L'\\') != std::wstring::npos) {
        error = "the game name must be UTF-8 text without '\\'";
        return false;
    }
    if (m_native->connect_event == nullptr || m_native->read_event == nullptr || m_native->write_event == nullptr) {
        error = "cannot make the pipe's events: " + system_message(::GetLastError());
        return false;
    }
    // Another pipe of the same name (ours of a run before, or anyone's) makes
    // the first-instance creation fail: another random part, a few times.
    std::wstring name;
    DWORD failure = 0;
    for (int attempt = 0; attempt < 8 && m_native->pipe == INVALID_HANDLE_VALUE; ++attempt) {
        name = std::wstring(pipe_folder) + random_part() + L"." + wide_game;
        m_native->pipe = create_launcher_pipe(name);
        failure = ::GetLastError();
        if (failure != ERROR_ACCESS_DENIED && failure != ERROR_PIPE_BUSY)
            break;
    }
    if (m_native->pipe == INVALID_HANDLE_VALUE) {
        error = "cannot make the pipe " + win::narrow(name) + ": " + system_message(failure);
        return false;
    }
    m_pipe_name = win::narrow(name);
    m_native->connect_operation.hEvent = m_native->connect_event;
    if (::ConnectNamedPipe(m_native->pipe, &m_native->connect_operation) == 0) {
        const DWORD result = ::GetLastError();
        if (result == ERROR_IO_PENDING) {
            m_native->connecting = true;
        } else if (result == ERROR_PIPE_CONNECTED || result == ERROR_NO_DATA) {
            m_native->connected = true;
        } else {
            error = "cannot wait for the updater on " + m_pipe_name + ": " + system_message(result);
            return false;
        }
    } else {
        m_native->connected = true;
    }
    return true;
}

bool launcher_session::start_updater(const std::string& updater, const std::vector<std::string>& arguments,
                                     std::string& error, const std::vector<std::string>& extra_environment) {
    const std::vector<std::string> argv_text = updater_command(updater, arguments);
    std::wstring command_line;
    for (const std::string& argument : argv_text) {
        const std::wstring wide = win::widen(argument);
        if (wide.empty() != argument.empty()) {
            error = "an argument is not UTF-8: " + argument;
            return false;
        }
        command_line += (command_line.empty() ? L"" : L" ") + quoted(wide);
    }
    std::vector<std::wstring> extra;
    for (const std::string& entry : extra_environment)
        extra.push_back(win::widen(entry));
    const std::wstring environment = environment_block(extra);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // A process group of its own: a console's Ctrl-C reaches the launcher, which
    // tells the updater (msg_abort) instead of the signal ending it mid-step.
    if (::CreateProcessW(win::widen(updater).c_str(), command_line.data(), nullptr, nullptr, FALSE,
                         CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP,
                         const_cast<wchar_t*>(environment.c_str()), nullptr, &startup, &process) == 0) {
        error = "cannot start " + updater + ": " + system_message(::GetLastError());
        return false;
    }
    ::CloseHandle(process.hThread);
    m_native->process = process.hProcess;
    m_native->process_id = process.dwProcessId;
    return true;
}

bool launcher_session::accept(int timeout_ms) {
    native& n = *m_native;
    if (n.connected)
        return true;
    if (!n.connecting)
        return false;
    // The pipe first: an updater that connected and ended at once is connected.
    const HANDLE waits[2] = {n.connect_event, n.process};
    const DWORD count = n.process != nullptr ? 2 : 1;
    if (::WaitForMultipleObjects(count, waits, FALSE, static_cast<DWORD>(std::max(timeout_ms, 0))) != WAIT_OBJECT_0)
        return false;
    n.connecting = false;
    DWORD ignored = 0;
    // ERROR_NO_DATA: the updater came and closed its end already; its bytes are still to read.
    n.connected = ::GetOverlappedResult(n.pipe, &n.connect_operation, &ignored, FALSE) != 0 ||
                  ::GetLastError() == ERROR_NO_DATA;
    return n.connected;
}

std::optional<std::size_t> launcher_session::read_some(std::uint8_t* out, std::size_t size, int timeout_ms) {
    native& n = *m_native;
    if (!n.connected)
        return std::nullopt;
    if (n.held_size > 0)
        return n.take_held(out, size);
    if (!n.reading) {
        n.read_operation = OVERLAPPED{};
        n.read_operation.hEvent = n.read_event;
        // Done at once or pending, the event tells when the bytes are there.
        if (::ReadFile(n.pipe, n.buffer, sizeof n.buffer, nullptr, &n.read_operation) == 0 &&
            ::GetLastError() != ERROR_IO_PENDING)
            return std::nullopt;
        n.reading = true;
    }
    if (::WaitForSingleObject(n.read_event, static_cast<DWORD>(std::max(timeout_ms, 0))) != WAIT_OBJECT_0)
        return 0;  // the read stays pending for the next call
    n.reading = false;
    DWORD count = 0;
    if (::GetOverlappedResult(n.pipe, &n.read_operation, &count, FALSE) == 0)
        return std::nullopt;  // the updater's end is closed (ERROR_BROKEN_PIPE), or the pipe failed
    n.held_offset = 0;
    n.held_size = count;
    return n.take_held(out, size);
}

bool launcher_session::send(const std::vector<std::uint8_t>& bytes) {
    native& n = *m_native;
    if (!n.connected) {
        errno = ENOTCONN;
        return false;
    }
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        OVERLAPPED operation{};
        operation.hEvent = n.write_event;
        DWORD written = 0;
        if ((::WriteFile(n.pipe, bytes.data() + sent, static_cast<DWORD>(bytes.size() - sent), nullptr, &operation) == 0 &&
             ::GetLastError() != ERROR_IO_PENDING) ||
            ::GetOverlappedResult(n.pipe, &operation, &written, TRUE) == 0) {
            errno = win::last_errno();
            return false;
        }
        sent += written;
    }
    return true;
}

void launcher_session::close_pipe() {
    native& n = *m_native;
    if (n.pipe == INVALID_HANDLE_VALUE)
        return;
    if (n.connecting || n.reading) {
        ::CancelIoEx(n.pipe, nullptr);
        DWORD ignored = 0;
        if (n.connecting)
            ::GetOverlappedResult(n.pipe, &n.connect_operation, &ignored, TRUE);
        if (n.reading)
            ::GetOverlappedResult(n.pipe, &n.read_operation, &ignored, TRUE);
    }
    ::CloseHandle(n.pipe);
    n.pipe = INVALID_HANDLE_VALUE;
    n.connecting = n.connected = n.reading = false;
    n.held_size = 0;
}

void launcher_session::stop_listening() {
    // The pipe's one instance is also what listens: without it the name is gone.
    if (!m_native->connected)
        close_pipe();
}

std::optional<int> launcher_session::wait_exit(int timeout_ms) {
    native& n = *m_native;
    if (n.process == nullptr ||
        ::WaitForSingleObject(n.process, static_cast<DWORD>(std::max(timeout_ms, 0))) != WAIT_OBJECT_0)
        return std::nullopt;
    DWORD code = 0;
    if (::GetExitCodeProcess(n.process, &code) == 0)
        return std::nullopt;
    ::CloseHandle(n.process);
    n.process = nullptr;
    n.process_id = 0;
    return static_cast<int>(code);
}

process_id launcher_session::updater_pid() const noexcept {
    return m_native->process != nullptr ? static_cast<process_id>(m_native->process_id) : -1;
}

}  // namespace launcher
