/*
 * Sends a finished crash report to the support server as one multipart/form-data POST over a plain
 * TCP socket. post_report first measures the body, formatting every part header once and adding
 * each file's size, so Content-Length is known before connecting. connect_to then opens a
 * non-blocking connection, send_all and send_file stream the request header, the parts and the
 * closing boundary, and answered_success reads the status line. Every wait goes through poll with
 * timeout_ms, so a silent server stops each step after about five seconds.
 */
#include "tools/bugtrap/report_upload.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace bugtrap {

namespace {

constexpr int timeout_ms = 5000;
constexpr char boundary[] = "bugtrap-report-7f3a9c21e4d5";

const char* base_name(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// Returns the length snprintf reports; post_report uses the same call to measure and to send, so
// both passes produce the same bytes.
int part_header(char* destination, std::size_t size, int index, const char* path) {
    return std::snprintf(destination, size,
                         "--%s\r\nContent-Disposition: form-data; name=\"file%d\"; filename=\"%s\"\r\n"
                         "Content-Type: application/octet-stream\r\n\r\n",
                         boundary, index, base_name(path));
}

// Waits for the socket to become writable before each send, giving false after timeout_ms without
// progress. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the crashed process.
bool send_all(int socket, const char* data, std::size_t size) {
    while (size > 0) {
        pollfd wait{socket, POLLOUT, 0};
        if (::poll(&wait, 1, timeout_ms) <= 0)
            return false;
        const ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL);
        // EINTR and EAGAIN retry the same bytes after another poll.
        if (sent < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool send_file(int socket, const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char chunk[4096];
    bool ok = true;
    ssize_t got = 0;
    // Streams the file in 4 KiB stack chunks; the first failed send stops the loop.
    while (ok && (got = ::read(fd, chunk, sizeof chunk)) > 0)
        ok = send_all(socket, chunk, static_cast<std::size_t>(got));
    ::close(fd);
    return ok;
}

int connect_to(const server_address& server) {
    const int socket = ::socket(server.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket < 0)
        return -1;
    // A non-blocking connect normally fails with EINPROGRESS; the socket is then usable once poll
    // reports it writable and SO_ERROR reads 0. Any other outcome closes it and gives -1.
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&server.address), server.length) != 0) {
        pollfd wait{socket, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        if (errno != EINPROGRESS || ::poll(&wait, 1, timeout_ms) <= 0 ||
            ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            ::close(socket);
            return -1;
        }
    }
    return socket;
}

// True only for a status line starting "HTTP/1." whose code begins with 2; in "HTTP/1.0 201
// Created", index 9 holds '2'.
bool answered_success(int socket) {
    char answer[64] = {};
    std::size_t used = 0;
    // Reads until the first newline, the buffer's 63 usable bytes, end of stream or a timeout; the
    // last byte stays zero.
    while (used + 1 < sizeof answer) {
        pollfd wait{socket, POLLIN, 0};
        if (::poll(&wait, 1, timeout_ms) <= 0)
            break;
        const ssize_t got = ::recv(socket, answer + used, sizeof answer - 1 - used, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got <= 0)
            break;
        used += static_cast<std::size_t>(got);
        if (std::memchr(answer, '\n', used) != nullptr)
            break;
    }
    // "HTTP/1.x 2yz ..."
    return used >= 10 && std::strncmp(answer, "HTTP/1.", 7) == 0 && answer[9] == '2';
}

}  // namespace

// The family is left unspecified, so an IPv4 or IPv6 address may come back; only the first result
// is kept. The port fits in service as at most five decimal digits.
bool resolve_server(const char* host, std::uint16_t port, server_address& resolved) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    char service[8];
    std::snprintf(service, sizeof service, "%u", port);
    addrinfo* found = nullptr;
    if (::getaddrinfo(host, service, &hints, &found) != 0 || found == nullptr)
        return false;
    std::memcpy(&resolved.address, found->ai_addr, found->ai_addrlen);
    resolved.length = found->ai_addrlen;
    ::freeaddrinfo(found);
    return true;
}

bool post_report(const server_address& server, const char* host, const char* application, const char* const* files,
                 int file_count) {
    unsigned long long content_length = 0;
    char header[1024];
    // Files that cannot be stat'ed are left out of the length here and skipped again when sending;
    // the part index stays the file's position, so part names can skip numbers. The 2 counts the
    // CRLF after each file's content.
    for (int i = 0; i < file_count; ++i) {
        struct stat status {};
        if (::stat(files[i], &status) != 0)
            continue;
        content_length += static_cast<unsigned long long>(part_header(header, sizeof header, i, files[i])) +
                          static_cast<unsigned long long>(status.st_size) + 2;
    }
    char closing[96];
    const int closing_length = std::snprintf(closing, sizeof closing, "--%s--\r\n", boundary);
    content_length += static_cast<unsigned long long>(closing_length);

    const int socket = connect_to(server);
    if (socket < 0)
        return false;
    // The request header reuses the buffer that measured the part headers; the socket is closed
    // once the status line is read.
    const int request_length =
        std::snprintf(header, sizeof header,
                      "POST /crash-report HTTP/1.0\r\nHost: %s\r\nUser-Agent: %s crash reporter\r\n"
                      "Content-Type: multipart/form-data; boundary=%s\r\nContent-Length: %llu\r\n\r\n",
                      host, application, boundary, content_length);
    bool ok = send_all(socket, header, static_cast<std::size_t>(request_length));
    for (int i = 0; ok && i < file_count; ++i) {
        struct stat status {};
        if (::stat(files[i], &status) != 0)
            continue;
        const int length = part_header(header, sizeof header, i, files[i]);
        ok = send_all(socket, header, static_cast<std::size_t>(length)) && send_file(socket, files[i]) &&
             send_all(socket, "\r\n", 2);
    }
    // The reply is read only after the closing boundary has gone out.
    ok = ok && send_all(socket, closing, static_cast<std::size_t>(closing_length)) && answered_success(socket);
    ::close(socket);
    return ok;
}

}  // namespace bugtrap
