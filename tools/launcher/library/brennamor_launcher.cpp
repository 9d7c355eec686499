// The C interface over the launcher's session and protocol: one session, its
// updater, and the events read from the pipe, without threads of the library's own.

#include "tools/launcher/library/brennamor_launcher.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "tools/launcher/launcher_protocol.h"
#include "tools/launcher/launcher_session.h"
#include "tools/launcher/packet_reader.h"

// Holds one session's state behind the opaque C handle. The flags only ever go from false to true:
// started by start, connected by connect, pipe_closed on close, end of stream or protocol error,
// and exit_reported once the exit event has been handed out.
struct brennamor_launcher {
    launcher::launcher_session session;
    launcher::packet_reader reader;
    std::string error;
    // Set only after start_updater succeeds, so a failed start can be tried again; next_event
    // refuses to run while it is false.
    bool started = false;
    // Stays true after the pipe closes, so brennamor_launcher_connected and send also check
    // pipe_closed.
    bool connected = false;
    bool pipe_closed = false;
    bool exit_reported = false;
    // An exit collected while waiting for the connection, reported once the
    // pipe is read to its end.
    std::optional<int> early_exit;
};

namespace {

using clock_type = std::chrono::steady_clock;

// The part of a wait that is left, in milliseconds (0 when none).
int left_of(clock_type::time_point deadline) {
    // A passed deadline clamps to 0, which the waits treat as a poll that does not block.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Stores the text for brennamor_launcher_error and returns the code, so a caller can return
// fail(...) in one step.
int fail(brennamor_launcher* launcher, int code, std::string text) {
    launcher->error = std::move(text);
    return code;
}

void copy_text(char* out, std::size_t size, const std::string& text) {
    // Copies at most size - 1 bytes and always adds the terminator, so size must be at least 1:
    // create checks error_size > 0 and fill passes the 4096-byte field. For example, size 4 with
    // "hello" gives "hel".
    const std::size_t n = std::min(size - 1, text.size());
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

void fill(const launcher::event& in, brennamor_event& out) {
    out.kind = BRENNAMOR_EVENT_MESSAGE;
    out.id = in.id;
    out.state = in.state;
    out.done = in.done;
    out.total = in.total;
    out.rate = in.rate;
    out.seconds_left = in.seconds_left;
    // Only one text goes into the event: the message text if present, else the wide text converted
    // to UTF-8, else the disk record's path.
    const std::string text = !in.text.empty()        ? in.text
                             : !in.wide.empty()      ? launcher::to_utf8(in.wide)
                                                     : launcher::to_utf8(in.disk.path);
    copy_text(out.text, sizeof out.text, text);
    out.free_bytes = in.disk.free_bytes;
    out.error_type = in.disk.error_type;
    out.seeding_valid = in.seeding.valid ? 1 : 0;
    out.seeding_first_status = in.seeding.first_status;
    out.seeding_upload_limit = in.seeding.upload_limit;
    out.seeding_second_status = in.seeding.second_status;
}

// The exit, once the pipe is gone (or never came): an event when the updater
// has ended within the wait.
int wait_for_exit(brennamor_launcher* launcher, clock_type::time_point deadline, brennamor_event* event) {
    // An exit that connect already collected is reused rather than waited for again; otherwise
    // this waits for the exit up to the deadline.
    const std::optional<int> code = launcher->early_exit ? launcher->early_exit
                                                         : launcher->session.wait_exit(left_of(deadline));
    if (!code)
        return BRENNAMOR_TIMEOUT;
    // From here on, every brennamor_launcher_next_event returns BRENNAMOR_ENDED without touching
    // the session.
    launcher->exit_reported = true;
    launcher->session.close_pipe();
    event->kind = BRENNAMOR_EVENT_EXIT;
    event->exit_code = *code;
    return BRENNAMOR_OK;
}

// Waits for the updater to connect, looking at its exit between short waits:
// one that ended without connecting must not leave the caller waiting.
int connect(brennamor_launcher* launcher, clock_type::time_point deadline, brennamor_event* event) {
    for (;;) {
        // Waits in slices of at most 50 ms, so an updater that dies without connecting is noticed
        // within one slice rather than after the caller's whole timeout.
        if (launcher->session.accept(std::min(left_of(deadline), 50))) {
            launcher->connected = true;
            // TIMEOUT here means "not finished". Because connected is now set, next_event goes on
            // to read in the same call.
            return BRENNAMOR_TIMEOUT;  // connected: the caller reads on
        }
        // This check does not wait. The result is kept in early_exit so that a collected exit is
        // not lost before it is reported.
        if (!launcher->early_exit)
            launcher->early_exit = launcher->session.wait_exit(0);
        if (launcher->early_exit) {
            // It may have connected, written and ended since the wait above.
            if (launcher->session.accept(0)) {
                launcher->connected = true;
                return BRENNAMOR_TIMEOUT;
            }
            // Marking the pipe closed makes every later call skip connecting and reading and go
            // straight to wait_for_exit.
            launcher->pipe_closed = true;
            // The exit is already known, so the deadline is now and nothing waits.
            return wait_for_exit(launcher, clock_type::now(), event);
        }
        // Checked after the first slice, so a timeout of 0 still tries accept and the exit check
        // once.
        if (left_of(deadline) == 0)
            return BRENNAMOR_TIMEOUT;
    }
}

// Reads what the pipe holds into the reader, waiting at most until deadline.
// False when the pipe has closed.
bool receive(brennamor_launcher* launcher, clock_type::time_point deadline) {
    // One read takes at most 4096 bytes. The reader keeps any partial packet until later reads
    // complete it.
    std::uint8_t bytes[4096];
    const std::optional<std::size_t> n = launcher->session.read_some(bytes, sizeof bytes, left_of(deadline));
    if (!n)
        return false;
    launcher->reader.feed(bytes, *n);
    return true;
}

int next_event(brennamor_launcher* launcher, int timeout_ms, brennamor_event* event) {
    // A negative timeout counts as 0, which gives one pass without waiting.
    const clock_type::time_point deadline = clock_type::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
    *event = brennamor_event{};
    if (!launcher->connected && !launcher->pipe_closed) {
        const int connected = connect(launcher, deadline, event);
        // Returns when connect produced the exit event or the updater has not connected yet. Only
        // a connection made in this call falls through to reading.
        if (connected == BRENNAMOR_OK || !launcher->connected)
            return connected;
    }
    for (;;) {
        if (!launcher->pipe_closed) {
            std::vector<std::uint8_t> body;
            // Packets already buffered are handed out before any new read, so a burst of packets
            // comes out one event per call without waiting.
            switch (launcher->reader.next(body)) {
            case launcher::packet_reader::result::packet: {
                const std::optional<launcher::event> decoded = launcher::decode(body.data(), body.size());
                // The packet was taken from the reader by next, so a message that fails to decode
                // is skipped. An empty body is reported as id -1.
                if (!decoded)
                    return fail(launcher, BRENNAMOR_BAD_MESSAGE,
                                "a message that does not decode: id " + std::to_string(body.empty() ? -1 : body[0]) +
                                    ", " + std::to_string(body.size()) + " bytes");
                fill(*decoded, *event);
                return BRENNAMOR_OK;
            }
            // An over-long length leaves the stream unreadable, so the pipe is closed. Later calls
            // report the updater's exit.
            case launcher::packet_reader::result::too_long:
                launcher->session.close_pipe();
                launcher->pipe_closed = true;
                return fail(launcher, BRENNAMOR_PROTOCOL_ERROR,
                            "the updater sent a packet longer than 4096 bytes: the pipe is closed");
            case launcher::packet_reader::result::incomplete:
                break;
            }
            // Complete packets were drained above, so when the pipe ends, at most a partial packet
            // is left. The loop then reaches wait_for_exit in this same call, with the time that
            // is left.
            if (!receive(launcher, deadline)) {
                launcher->session.close_pipe();
                launcher->pipe_closed = true;
            } else if (left_of(deadline) == 0 && !launcher->reader.ready()) {
                return BRENNAMOR_TIMEOUT;
            }
            continue;
        }
        return wait_for_exit(launcher, deadline, event);
    }
}

int send(brennamor_launcher* launcher, const std::vector<std::uint8_t>& packet) {
    if (launcher == nullptr)
        return BRENNAMOR_BAD_ARGUMENT;
    // Before the connection or after the pipe has closed, commands return NOT_CONNECTED without
    // writing anything.
    if (!launcher->connected || launcher->pipe_closed)
        return fail(launcher, BRENNAMOR_NOT_CONNECTED, "the updater is not connected");
    // errno is read straight after the failed send, which states that the reason is left there.
    if (!launcher->session.send(packet))
        return fail(launcher, BRENNAMOR_ERROR, std::string("cannot write to the pipe: ") + std::strerror(errno));
    return BRENNAMOR_OK;
}

}  // namespace

extern "C" {

brennamor_launcher* brennamor_launcher_create(const char* game, char* error, size_t error_size) {
    // The error buffer is optional; it is written only if it has room for at least the terminator.
    const auto report = [&](const std::string& text) {
        if (error != nullptr && error_size > 0)
            copy_text(error, error_size, text);
    };
    // The game name goes into the name that listen gives the connection point, so '/' and the
    // empty name are refused before anything is made.
    if (game == nullptr || *game == '\0' || std::strchr(game, '/') != nullptr) {
        report("the game name must be a non-empty name without '/'");
        return nullptr;
    }
    try {
        // new may throw bad_alloc, which the catch below turns into a reported null.
        auto* launcher = new brennamor_launcher;
        std::string why;
        if (!launcher->session.listen(game, why)) {
            report(why);
            delete launcher;
            return nullptr;
        }
        // On success the buffer gets "", so the caller never sees stale text.
        report("");
        return launcher;
    } catch (const std::exception& e) {
        report(e.what());
        return nullptr;
    }
}

int brennamor_launcher_start(brennamor_launcher* launcher, const char* updater, const char* const* arguments,
                             size_t argument_count, const char* const* environment, size_t environment_count) {
    // A null session cannot hold error text, so only the code is returned in that case.
    if (launcher == nullptr || updater == nullptr || argument_count == 0 || arguments == nullptr ||
        (environment_count > 0 && environment == nullptr))
        return launcher == nullptr ? BRENNAMOR_BAD_ARGUMENT
                                   : fail(launcher, BRENNAMOR_BAD_ARGUMENT, "an updater and its action are needed");
    if (launcher->started)
        return fail(launcher, BRENNAMOR_BAD_ARGUMENT, "the updater of this session was started already");
    try {
        std::vector<std::string> argv;
        for (size_t i = 0; i < argument_count; ++i) {
            if (arguments[i] == nullptr)
                return fail(launcher, BRENNAMOR_BAD_ARGUMENT, "argument " + std::to_string(i) + " is null");
            argv.emplace_back(arguments[i]);
        }
        std::vector<std::string> extra;
        for (size_t i = 0; i < environment_count; ++i) {
            // Each entry must contain '=', matching the NAME=VALUE form that start_updater takes.
            if (environment[i] == nullptr || std::strchr(environment[i], '=') == nullptr)
                return fail(launcher, BRENNAMOR_BAD_ARGUMENT, "environment entries are NAME=VALUE");
            extra.emplace_back(environment[i]);
        }
        std::string why;
        if (!launcher->session.start_updater(updater, argv, why, extra))
            return fail(launcher, BRENNAMOR_ERROR, why);
        launcher->started = true;
        launcher->error.clear();
        return BRENNAMOR_OK;
    } catch (const std::exception& e) {
        return fail(launcher, BRENNAMOR_ERROR, e.what());
    }
}

int brennamor_launcher_next_event(brennamor_launcher* launcher, int timeout_ms, brennamor_event* event) {
    if (launcher == nullptr || event == nullptr)
        return launcher == nullptr ? BRENNAMOR_BAD_ARGUMENT : fail(launcher, BRENNAMOR_BAD_ARGUMENT, "no event to fill");
    if (!launcher->started)
        return fail(launcher, BRENNAMOR_BAD_ARGUMENT, "the updater was not started");
    // After the exit has been reported there is nothing left to read, so this returns at once.
    if (launcher->exit_reported)
        return BRENNAMOR_ENDED;
    try {
        return next_event(launcher, timeout_ms, event);
    } catch (const std::exception& e) {
        return fail(launcher, BRENNAMOR_ERROR, e.what());
    }
}

int brennamor_launcher_answer(brennamor_launcher* launcher, int yes) {
    // Any nonzero value counts as yes.
    return send(launcher, launcher::encode_command(yes != 0 ? launcher::msg_answer_yes : launcher::msg_answer_no));
}

int brennamor_launcher_abort(brennamor_launcher* launcher) {
    return send(launcher, launcher::encode_command(launcher::msg_abort));
}

int brennamor_launcher_switch_download_type(brennamor_launcher* launcher, int type) {
    // The type is checked before send, so a null session with a bad type still gives BAD_ARGUMENT.
    if (type != 0 && type != 1)
        return launcher == nullptr ? BRENNAMOR_BAD_ARGUMENT
                                   : fail(launcher, BRENNAMOR_BAD_ARGUMENT, "the download type is 0 (BitTorrent) or 1 (HTTP)");
    return send(launcher, launcher::encode_switch_download_type(static_cast<std::uint8_t>(type)));
}

int brennamor_launcher_change_port(brennamor_launcher* launcher, uint16_t port) {
    return send(launcher, launcher::encode_change_port(port));
}

int brennamor_launcher_set_upload_limit(brennamor_launcher* launcher, uint64_t limit) {
    return send(launcher, launcher::encode_upload_limit(limit));
}

int brennamor_launcher_seeding_reports(brennamor_launcher* launcher, int on) {
    return send(launcher, launcher::encode_seeding_debug(on != 0));
}

int brennamor_launcher_close(brennamor_launcher* launcher) {
    if (launcher == nullptr)
        return BRENNAMOR_BAD_ARGUMENT;
    // Listening stops first, so an updater that has not connected finds no pipe. Then any
    // connection is closed. The session itself stays, so next_event can still report the exit.
    launcher->session.stop_listening();
    launcher->session.close_pipe();
    launcher->pipe_closed = true;
    return BRENNAMOR_OK;
}

void brennamor_launcher_destroy(brennamor_launcher* launcher) { delete launcher; }

const char* brennamor_launcher_error(const brennamor_launcher* launcher) {
    // Points into the session's error string, which stays valid only until a later call replaces
    // it.
    return launcher == nullptr ? "no session" : launcher->error.c_str();
}

int brennamor_launcher_connected(const brennamor_launcher* launcher) {
    return launcher != nullptr && launcher->connected && !launcher->pipe_closed ? 1 : 0;
}

int brennamor_launcher_updater_pid(const brennamor_launcher* launcher) {
    // Also -1 once the exit event has been handed out, whatever the session holds.
    return launcher == nullptr || launcher->exit_reported ? -1 : static_cast<int>(launcher->session.updater_pid());
}

const char* brennamor_state_name(int state) {
    // The range check keeps the conversion to uint8_t from wrapping; without it, 256 would be
    // named as state 0.
    return state >= 0 && state <= 255 ? launcher::state_name(static_cast<std::uint8_t>(state)) : "unknown";
}

const char* brennamor_message_name(int id) {
    return id >= 0 && id <= 255 ? launcher::message_name(static_cast<std::uint8_t>(id)) : "unknown";
}

}  // extern "C"
