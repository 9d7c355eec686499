#pragma once
// The launcher's end of a named pipe, as a test makes it: one instance,
// overlapped, every wait bounded.

#include <windows.h>

#include <string>

namespace windows_tests {

inline constexpr DWORD wait_ms = 5000;

class pipe_server {
public:
    explicit pipe_server(const std::wstring& name) {
        m_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        m_pipe = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                    PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    }
    ~pipe_server() {
        close();
        ::CloseHandle(m_event);
    }
    pipe_server(const pipe_server&) = delete;
    pipe_server& operator=(const pipe_server&) = delete;

    bool made() const { return m_pipe != INVALID_HANDLE_VALUE && m_event != nullptr; }

    bool accept() {
        OVERLAPPED operation = fresh();
        if (::ConnectNamedPipe(m_pipe, &operation) != 0 || ::GetLastError() == ERROR_PIPE_CONNECTED)
            return true;
        DWORD ignored = 0;
        return ::GetLastError() == ERROR_IO_PENDING && finish(operation, ignored);
    }

    // What one read returns: at least a byte, at most size (empty when the wait ran out).
    std::string read_some(std::size_t size) {
        std::string data(size, '\0');
        OVERLAPPED operation = fresh();
        DWORD read = 0;
        if (::ReadFile(m_pipe, data.data(), static_cast<DWORD>(size), &read, &operation) == 0 &&
            (::GetLastError() != ERROR_IO_PENDING || !finish(operation, read)))
            read = 0;
        data.resize(read);
        return data;
    }

    // Reads until size bytes came or a wait ran out.
    std::string read(std::size_t size) {
        std::string data;
        while (data.size() < size) {
            const std::string piece = read_some(size - data.size());
            if (piece.empty())
                break;
            data += piece;
        }
        return data;
    }

    bool write(const std::string& data) {
        OVERLAPPED operation = fresh();
        DWORD written = 0;
        if (::WriteFile(m_pipe, data.data(), static_cast<DWORD>(data.size()), &written, &operation) == 0 &&
            (::GetLastError() != ERROR_IO_PENDING || !finish(operation, written)))
            return false;
        return written == data.size();
    }

    void close() {
        if (m_pipe == INVALID_HANDLE_VALUE)
            return;
        ::DisconnectNamedPipe(m_pipe);
        ::CloseHandle(m_pipe);
        m_pipe = INVALID_HANDLE_VALUE;
    }

private:
    OVERLAPPED fresh() {
        ::ResetEvent(m_event);
        OVERLAPPED operation{};
        operation.hEvent = m_event;
        return operation;
    }

    // Waits for a pending operation; one that does not end in time is cancelled.
    bool finish(OVERLAPPED& operation, DWORD& count) {
        if (::WaitForSingleObject(m_event, wait_ms) != WAIT_OBJECT_0) {
            ::CancelIoEx(m_pipe, &operation);
            ::GetOverlappedResult(m_pipe, &operation, &count, TRUE);
            return false;
        }
        return ::GetOverlappedResult(m_pipe, &operation, &count, FALSE) != 0;
    }

    HANDLE m_pipe = INVALID_HANDLE_VALUE;
    HANDLE m_event = nullptr;
};

// A pipe name no other test or run uses.
inline std::wstring unique_pipe_name() {
    static int count = 0;
    return L"\\\\.\\pipe\\brennamor-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(++count);
}

}  // namespace windows_tests
