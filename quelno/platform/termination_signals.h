#pragma once
// A logout, a shutdown, `kill` and Ctrl-C ask the program to stop: SIGTERM,
// SIGHUP and SIGINT are requests to end in order, not faults. While a
// termination_watch runs, each such signal is handed to its callback on a
// thread of the watch's own, where the callback may lock and allocate (a
// signal handler may do neither).

#include <functional>
#include <thread>

namespace quelno::platform {

class termination_watch {
public:
    using callback = std::function<void(int signal_number)>;

    termination_watch() noexcept = default;
    ~termination_watch();
    termination_watch(const termination_watch&) = delete;
    termination_watch& operator=(const termination_watch&) = delete;

    // One watch at a time in a process. False when the signals cannot be taken.
    bool start(callback on_signal);
    // Gives the signals their former handlers back and ends the thread; no
    // callback runs after it returns.
    void stop() noexcept;

private:
    std::thread m_thread;
};

}  // namespace quelno::platform
