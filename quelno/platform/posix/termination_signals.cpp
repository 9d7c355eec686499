/*
 * Turns SIGTERM, SIGHUP and SIGINT into calls on an ordinary thread. The handler only sets the
 * signal's bit and posts a semaphore. The thread started by start waits on that semaphore, takes
 * all pending bits and calls the callback once for each signal set. stop restores the saved
 * handlers before it wakes the thread and joins it.
 */
#include "quelno/platform/termination_signals.h"

#include <semaphore.h>
#include <signal.h>

#include <atomic>
#include <cerrno>

namespace quelno::platform {

namespace {

constexpr int watched[] = {SIGTERM, SIGHUP, SIGINT};

// What the handler may touch: a lock-free bit set and a semaphore.
std::atomic<unsigned> g_arrived{0};
std::atomic<bool> g_stopping{false};
sem_t g_wake;
// The handlers that start replaced, one for each entry of watched, put back by stop.
struct sigaction g_previous[sizeof watched / sizeof watched[0]];

unsigned bit_of(int signal_number) noexcept { return 1u << static_cast<unsigned>(signal_number); }

void on_signal(int signal_number) {
    // errno is restored so that sem_post does not change it for the interrupted code.
    const int saved = errno;
    g_arrived.fetch_or(bit_of(signal_number));
    ::sem_post(&g_wake);
    errno = saved;
}

}  // namespace

termination_watch::~termination_watch() { stop(); }

bool termination_watch::start(callback on_signal_arrived) {
    if (m_thread.joinable() || ::sem_init(&g_wake, 0, 0) != 0)
        return false;
    g_stopping.store(false);
    g_arrived.store(0);
    // The thread is started before the handlers are installed, so any signal they catch already
    // has a consumer.
    m_thread = std::thread([on_signal_arrived = std::move(on_signal_arrived)] {
        for (;;) {
            if (::sem_wait(&g_wake) != 0)
                continue;  // interrupted
            if (g_stopping.load())
                return;
            // Several signals of one kind that arrive before the thread runs merge into a single
            // bit, and the callback sees them once.
            const unsigned arrived = g_arrived.exchange(0);
            for (const int signal_number : watched)
                if (arrived & bit_of(signal_number))
                    on_signal_arrived(signal_number);
        }
    });
    struct sigaction action {};
    action.sa_handler = on_signal;
    // Interrupted system calls go on: the request is served by the watch's thread.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < sizeof watched / sizeof watched[0]; ++i)
        ::sigaction(watched[i], &action, &g_previous[i]);
    return true;
}

void termination_watch::stop() noexcept {
    if (!m_thread.joinable())
        return;
    for (std::size_t i = 0; i < sizeof watched / sizeof watched[0]; ++i)
        ::sigaction(watched[i], &g_previous[i], nullptr);
    // The flag is set before the post, so the woken thread returns instead of dispatching.
    g_stopping.store(true);
    ::sem_post(&g_wake);
    m_thread.join();
    ::sem_destroy(&g_wake);
}

}  // namespace quelno::platform
