#pragma once
// A scripted HTTP server on 127.0.0.1 for the client's tests. It serves one
// connection at a time on its own thread: it reads the request head, then hands
// the connection to the test's script, which may answer correctly or misbehave
// (stall, cut, reset, never stop).

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brennamor_test {

class test_connection {
public:
    explicit test_connection(int fd, std::string request) : fd_(fd), request_(std::move(request)) {}

    const std::string& request() const { return request_; }
    // False once the client is gone.
    bool send(std::string_view bytes);
    // Sends the pattern again and again until the client closes.
    void send_forever(std::string_view pattern);
    // Blocks until the client closes its end (at most a few seconds).
    bool wait_for_client_close();
    // Ends the connection with a reset instead of an orderly close.
    void reset();
    static void pause(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

private:
    int fd_;
    std::string request_;
};

class test_server {
public:
    using script = std::function<void(test_connection&)>;

    explicit test_server(script serve);
    ~test_server();
    test_server(const test_server&) = delete;
    test_server& operator=(const test_server&) = delete;

    std::string port_text() const { return std::to_string(port_); }
    std::vector<std::string> requests() const;

private:
    void run();

    script serve_;
    int listener_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> client_{-1};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// A listener whose accept queue is full: a connect to it stays pending.
class stalled_listener {
public:
    stalled_listener();
    ~stalled_listener();
    std::string port_text() const { return std::to_string(port_); }

private:
    int listener_ = -1;
    unsigned short port_ = 0;
    std::vector<int> fillers_;
};

// A port on 127.0.0.1 where nothing listens.
std::string closed_port_text();

}  // namespace brennamor_test
