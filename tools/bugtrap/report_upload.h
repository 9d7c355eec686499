#pragma once
// Posting a finished report to the support server: one HTTP/1.0 POST of a
// multipart form with each report file. System calls and stack buffers only,
// as it runs inside a crashed process.

#include <sys/socket.h>

#include <cstdint>

namespace bugtrap {

// The server's address is resolved when it is set, not after a crash.
struct server_address {
    sockaddr_storage address{};
    socklen_t length = 0;
};

// host: a name or numeric address. False when it does not resolve.
bool resolve_server(const char* host, std::uint16_t port, server_address& resolved);

// Gives up after a few seconds without progress. True when the server
// answered with a 2xx status.
bool post_report(const server_address& server, const char* host, const char* application, const char* const* files,
                 int file_count);

}  // namespace bugtrap
