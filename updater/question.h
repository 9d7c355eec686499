#pragma once
// A yes/no question to the launcher is a state of the I/O loop: the question is
// sent, the handler that asked returns, and the answer (or the launcher's
// departure) continues the run from a handler of its own. A worker thread asks
// through a promise that the loop fulfils; this file holds what both sides share.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quelno/platform/user_prompt.h"

namespace brennamor_updater {

// What a worker thread may ask about. The values are the installer's catch
// codes 0 to 6, so that the install thread can pass its code on unchanged.
enum class question_kind : std::uint8_t {
    cannot_set_file_size = 0,
    cannot_write_to_file = 1,
    cannot_open_file = 2,
    cannot_close_file = 3,
    cannot_move_file = 4,
    cannot_run_shell_command = 5,
    cannot_verify_hash = 6,
};

// The box that stands in for the launcher when there is none.
struct local_prompt {
    std::string caption;
    std::string text;
    quelno::platform::prompt_buttons buttons = quelno::platform::prompt_buttons::retry_cancel;
};

// The loop's reply to a worker's question: the launcher's answer, or the box
// the worker shows itself (so that a person at a terminal never stalls the loop).
struct worker_reply {
    bool yes = false;
    bool ask_locally = false;
    local_prompt prompt;
};

// The worker's side: blocks until the loop's side has replied.
class worker_answer {
public:
    worker_reply wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_ready.wait(lock, [this] { return m_done; });
        return m_reply;
    }
    // The reply when it comes within timeout.
    std::optional<worker_reply> wait_for(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_ready.wait_for(lock, timeout, [this] { return m_done; }))
            return std::nullopt;
        return m_reply;
    }
    void set(worker_reply reply) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_done)
                return;
            m_reply = std::move(reply);
            m_done = true;
        }
        m_ready.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    bool m_done = false;
    worker_reply m_reply;
};

// The loop's side. Whatever becomes of it (answered, dropped with the pipe, or
// destroyed unrun with the loop's queue) the worker gets a reply: "no" unless
// something else was set first.
class answer_promise {
public:
    explicit answer_promise(std::shared_ptr<worker_answer> answer) : m_answer(std::move(answer)) {}
    ~answer_promise() { m_answer->set(worker_reply{}); }
    answer_promise(const answer_promise&) = delete;
    answer_promise& operator=(const answer_promise&) = delete;
    void fulfil(worker_reply reply) { m_answer->set(std::move(reply)); }

private:
    std::shared_ptr<worker_answer> m_answer;
};

// The open question of the loop (at most one).
struct open_question {
    std::function<void(bool yes)> on_answer;
    bool from_worker = false;
    // A stop arrived while the question was open: it ends the run (or restarts
    // it) once the answer or the disconnection arrives.
    bool stop_pending = false;
    bool restart = false;
};

}  // namespace brennamor_updater
