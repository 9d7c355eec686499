/*
 * Implements the scripted loopback server and its helpers for the client tests. The test_server
 * constructor opens a listener and starts a thread in run, which accepts one client at a time. For
 * each client it reads up to the blank line ending the request head, or until ten seconds pass
 * without data, records that text under the mutex, hands a test_connection to the script, then
 * closes the socket. The destructor sets stopping_ and shuts down both the listener and the client
 * published in client_, so a blocked accept or a script stuck in I/O returns and the join can
 * finish. stalled_listener fills a zero-backlog queue with connections that are never accepted.
 */
#include "tests/unit/http_client/test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "tests/support/loopback.h"

namespace brennamor_test {

namespace {

// No test can run without its socket, so setup failures print errno's text and abort the whole
// test binary.
[[noreturn]] void give_up(const char* what) {
    std::perror(what);
    std::abort();
}

// Port starts at 0 before the shared helper, which takes it by reference. A negative descriptor
// aborts instead of returning.
int listen_on_loopback(int backlog, unsigned short& port) {
    port = 0;
    const int fd = test_support::listen_on_loopback(backlog, port);
    if (fd < 0)
        give_up("socket/bind/listen");
    return fd;
}

// Gives true only if data or a close arrives within the timeout. A timeout or a poll error both
// give false.
bool readable_within(int fd, int milliseconds) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, milliseconds) > 0;
}

}  // namespace

bool test_connection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising
        // SIGPIPE in the test process. A partial send loops on the rest.
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

void test_connection::send_forever(std::string_view pattern) {
    // Bounded so that a client that never gives up fails the test instead of hanging it.
    for (int round = 0; round < 1'000'000 && send(pattern); ++round) {
    }
}

bool test_connection::wait_for_client_close() {
    char scratch[4096];
    for (;;) {
        // Gives up after ten seconds without data. A recv of 0 (orderly close) or an error counts
        // as the client having closed.
        if (!readable_within(fd_, 10'000))
            return false;
        const ssize_t received = ::recv(fd_, scratch, sizeof scratch, 0);
        if (received <= 0)
            return true;
    }
}

void test_connection::reset() {
    linger option{1, 0};
    // The close that follows the script then sends a reset.
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
}

test_server::test_server(script serve) : serve_(std::move(serve)) {
    listener_ = listen_on_loopback(16, port_);
    thread_ = std::thread([this] { run(); });
}

test_server::~test_server() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (const int client = client_.load(); client >= 0)
        ::shutdown(client, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
}

std::vector<std::string> test_server::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void test_server::run() {
    while (!stopping_) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Published so the destructor can shut this socket down while the script is blocked on it.
        client_ = fd;
        std::string request;
        char scratch[4096];
        // The partial text is recorded even when the peer stops, errors or stays silent before the
        // blank line arrives.
        while (request.find("\r\n\r\n") == std::string::npos && readable_within(fd, 10'000)) {
            const ssize_t received = ::recv(fd, scratch, sizeof scratch, 0);
            if (received <= 0)
                break;
            request.append(scratch, static_cast<std::size_t>(received));
        }
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        test_connection connection(fd, request);
        // A server being torn down skips the script but still closes the accepted socket.
        if (!stopping_)
            serve_(connection);
        client_ = -1;
        ::close(fd);
    }
}

stalled_listener::stalled_listener() {
    listener_ = listen_on_loopback(0, port_);
    const sockaddr_in address = test_support::loopback_address(port_);
    // Connections that are never accepted fill the queue; later handshakes go unanswered.
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, so connect returns at once instead of waiting on a handshake that the full
        // queue leaves pending.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        fillers_.push_back(fd);
    }
}

stalled_listener::~stalled_listener() {
    for (const int fd : fillers_)
        ::close(fd);
    ::close(listener_);
}

std::string closed_port_text() {
    unsigned short port = 0;
    // The port is chosen by the system and the listener is closed at once, so nothing listens on
    // the number returned.
    const int fd = listen_on_loopback(1, port);
    ::close(fd);
    return std::to_string(port);
}

}  // namespace brennamor_test
