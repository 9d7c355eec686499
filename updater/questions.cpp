// Yes/no questions to the launcher as states of the loop: no handler waits for
// an answer, so timers, pipe messages and stops keep being served, and a worker
// thread asks through a promise that the loop fulfils.

#include <boost/asio/post.hpp>

#include "updater/log.h"
#include "protocol/launcher_pipe.h"
#include "updater/updater.h"

namespace brennamor_updater {

void updater::ask_question(std::function<void(bool yes)> on_answer) {
    if (question_open()) {
        // One question at a time: the launcher's answer could not tell them apart.
        UPDATER_LOG_ERROR("a question is already open: the new one is answered no");
        on_answer(false);
        return;
    }
    send_empty_message(msg_question);
    answer = 0;
    if (!m_pipe.is_connected()) {
        // Nobody is left to answer: take it as a no rather than wait for ever.
        UPDATER_LOG_WARNING("the launcher left before answering");
        on_answer(false);
        return;
    }
    m_question = open_question{};
    m_question.on_answer = std::move(on_answer);
}

void updater::on_answer(bool yes) {
    answer = yes ? 1 : 2;
    if (!question_open()) {
        UPDATER_LOG_WARNING("answer without an open question ignored");
        return;
    }
    open_question question = std::move(m_question);
    m_question = open_question{};
    if (question.stop_pending) {
        UPDATER_LOG_INFO("the question is answered: the stop goes on");
        finish_stop(question.restart);
        return;
    }
    question.on_answer(yes);
}

bool updater::stop_waits_for_answer(bool restart) {
    if (!question_open())
        return false;
    if (m_question.from_worker) {
        // The install thread must not stay blocked on a question whose run is
        // ending; a restart leaves the installation alone.
        if (restart)
            return false;
        m_install_cancel.exchange(1);
        UPDATER_LOG_INFO("the install thread's question is answered no: the run stops");
        open_question question = std::move(m_question);
        m_question = open_question{};
        question.on_answer(false);
        return false;
    }
    // An abort outranks a restart that is already waiting.
    m_question.restart = m_question.stop_pending ? (m_question.restart && restart) : restart;
    m_question.stop_pending = true;
    m_target_state = m_question.restart ? state_downloading : state_aborted;
    UPDATER_LOG_INFO("a question is open: the stop waits for its answer");
    return true;
}

bool updater::ask_from_worker(question_kind kind) {
    if (m_io.get_executor().running_in_this_thread()) {
        // The loop would wait for itself.
        UPDATER_LOG_ERROR("a worker's question asked on the loop's own thread is answered no");
        return false;
    }
    auto answer_state = std::make_shared<worker_answer>();
    boost::asio::post(m_io, [this, kind, reply = std::make_shared<answer_promise>(answer_state)] {
        open_worker_question(kind, reply);
    });
    // A loop that has stopped will never run the question: no.
    std::optional<worker_reply> reply;
    while (!(reply = answer_state->wait_for(std::chrono::milliseconds(100)))) {
        if (m_io.stopped()) {
            UPDATER_LOG_WARNING("the loop has stopped: the install thread's question is answered no");
            return false;
        }
    }
    if (reply->ask_locally)
        return prompt_locally(reply->prompt);
    return reply->yes;
}

void updater::open_worker_question(question_kind kind, const std::shared_ptr<answer_promise>& reply) {
    if (m_install_cancel.load() != 0 || m_target_state == state_aborted) {
        UPDATER_LOG_INFO("the run is stopping: the install thread's question is answered no");
        reply->fulfil(worker_reply{});
        return;
    }
    if (!m_pipe.is_connected()) {
        // The box is shown by the asking thread: the loop keeps running meanwhile.
        worker_reply local;
        local.ask_locally = true;
        local.prompt = fallback_prompt(kind);
        reply->fulfil(std::move(local));
        return;
    }
    switch (kind) {
    case question_kind::cannot_set_file_size: send_cannot_set_file_size_message(); break;
    case question_kind::cannot_write_to_file: send_cannot_write_to_file_message(); break;
    case question_kind::cannot_open_file: send_cannot_open_file_message(); break;
    case question_kind::cannot_close_file: send_cannot_close_file_message(); break;
    case question_kind::cannot_move_file: send_cannot_move_file_message(); break;
    case question_kind::cannot_run_shell_command: send_cannot_run_shell_command_message(); break;
    case question_kind::cannot_verify_hash: send_cannot_verify_hash_message(); break;
    }
    UPDATER_LOG_INFO("pipe is connected");
    ask_question([reply](bool yes) {
        worker_reply launcher;
        launcher.yes = yes;
        reply->fulfil(std::move(launcher));
    });
    if (question_open())
        m_question.from_worker = true;
}

}  // namespace brennamor_updater
