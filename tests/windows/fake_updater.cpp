// An updater that misbehaves, for the launcher library's tests on Windows (the
// counterpart of tests/integration/launcher_library/fake_updater.py): started as
// `windows_fake_updater MODE PIPE [ARG]`, it opens the launcher's pipe as the
// updater does and sends what MODE says, then exits with code 7.
//
//     bytes HEX     those bytes, then close
//     cut HEX N     the first N bytes of HEX, then close
//     slow HEX      HEX one byte at a time, 20 ms apart, then close
//     echo          reads one packet from the launcher and sends it back as a
//                   text message (id 5) carrying its bytes in hex, then close
//     silent        connects, reads until the launcher closes the pipe
//     never         exits without connecting
//     late          waits until the launcher has stopped listening (its pipe
//                   gone), then tries to open it: exits with 9 when it cannot,
//                   as the updater does with no pipe to open (8: it never went)

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

HANDLE pipe = INVALID_HANDLE_VALUE;

std::string from_hex(const char* hex) {
    std::string bytes;
    for (std::size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2)
        bytes.push_back(static_cast<char>(std::strtoul(std::string(hex + i, 2).c_str(), nullptr, 16)));
    return bytes;
}

void write_all(const std::string& bytes) {
    DWORD written = 0;
    for (std::size_t sent = 0; sent < bytes.size(); sent += written)
        if (::WriteFile(pipe, bytes.data() + sent, static_cast<DWORD>(bytes.size() - sent), &written, nullptr) == 0)
            std::exit(4);
}

bool read_exactly(char* out, std::size_t size) {
    DWORD read = 0;
    for (std::size_t got = 0; got < size; got += read)
        if (::ReadFile(pipe, out + got, static_cast<DWORD>(size - got), &read, nullptr) == 0)
            return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    const std::string mode = argv[1];
    if (mode == "never")
        return 7;
    wchar_t name[512];
    if (::MultiByteToWideChar(CP_UTF8, 0, argv[2], -1, name, 512) == 0)
        return 2;
    if (mode == "late") {
        for (int look = 0; ::WaitNamedPipeW(name, 0) || ::GetLastError() != ERROR_FILE_NOT_FOUND; ++look) {
            if (look == 2000)
                return 8;
            ::Sleep(10);
        }
        pipe = ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        return pipe == INVALID_HANDLE_VALUE ? 9 : 7;
    }
    pipe = ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "cannot open the launcher pipe: %lu\n", ::GetLastError());
        return 3;
    }
    if (mode == "bytes" && argc > 3) {
        write_all(from_hex(argv[3]));
    } else if (mode == "cut" && argc > 4) {
        write_all(from_hex(argv[3]).substr(0, std::strtoul(argv[4], nullptr, 10)));
    } else if (mode == "slow" && argc > 3) {
        for (const char b : from_hex(argv[3])) {
            write_all(std::string(1, b));
            ::Sleep(20);
        }
    } else if (mode == "echo") {
        unsigned char length[2];
        if (!read_exactly(reinterpret_cast<char*>(length), 2))
            return 5;
        std::string packet(reinterpret_cast<char*>(length), 2);
        std::string body(length[0] | (length[1] << 8), '\0');
        if (!read_exactly(body.data(), body.size()))
            return 5;
        packet += body;
        std::string text;
        char pair[3];
        for (const char b : packet) {
            std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(b));
            text += pair;
        }
        const std::size_t size = 2 + text.size();
        write_all(std::string{static_cast<char>(size & 0xff), static_cast<char>(size >> 8), 5,
                              static_cast<char>(text.size())} +
                  text);
    } else if (mode == "silent") {
        char buffer[4096];
        DWORD read = 0;
        while (::ReadFile(pipe, buffer, sizeof buffer, &read, nullptr) != 0) {
        }
    }
    ::CloseHandle(pipe);
    return 7;
}
