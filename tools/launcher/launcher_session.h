#pragma once
// What a launcher does around the protocol: a private connection named so that
// the game name starts at its 30th character (a Unix socket in a private folder
// on POSIX, a named pipe for this user alone on Windows), the updater started
// with that name, packets read and sent, and the updater's exit code collected.
// posix/ and windows/ hold the two implementations; launcher_session.cpp the
// reads both share.

#ifndef _WIN32
#include <sys/types.h>
#endif

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace launcher {

#ifdef _WIN32
using process_id = int;
#else
using process_id = pid_t;

// Starts a program with this process's environment plus extra NAME=VALUE entries
// (which replace entries of the same name), in a process group of its own (so a
// terminal's Ctrl-C reaches only the launcher). With quiet, its stderr goes to /dev/null.
// Returns its pid, or -1 with the reason in error.
pid_t spawn_process(const std::vector<std::string>& arguments, const std::vector<std::string>& extra_environment,
                    bool quiet, std::string& error);
#endif

class launcher_session {
public:
    launcher_session();
    ~launcher_session();
    launcher_session(const launcher_session&) = delete;
    launcher_session& operator=(const launcher_session&) = delete;

    // The private connection point whose name and separator make the
    // 29-character prefix, named by the game after it.
    bool listen(const std::string& game, std::string& error);
    const std::string& pipe_name() const noexcept { return m_pipe_name; }

    // Starts the updater with the action first and the pipe name inserted as the
    // second argument. extra_environment entries are NAME=VALUE.
    bool start_updater(const std::string& updater, const std::vector<std::string>& arguments, std::string& error,
                       const std::vector<std::string>& extra_environment = {});

    // Waits for the updater to connect; false on timeout, and as soon as the
    // updater has ended without connecting.
    bool accept(int timeout_ms);

    // What has arrived, at most size bytes, waiting up to timeout_ms for the
    // first: the count (0 when nothing came in time), nothing once the pipe has
    // closed. No byte is lost to a timeout.
    std::optional<std::size_t> read_some(std::uint8_t* out, std::size_t size, int timeout_ms);

    enum class read_result { packet, timeout, closed };
    // One packet's bytes after the length field.
    read_result read_packet(std::vector<std::uint8_t>& body, int timeout_ms);
    // Raw bytes, for checks of the exact wire format.
    read_result read_exactly(std::uint8_t* out, std::size_t size, int timeout_ms);

    // Writes all bytes; false (the reason in errno) when the pipe is gone.
    bool send(const std::vector<std::uint8_t>& bytes);
    void close_pipe();
    // No connection is taken any more: an updater that has not connected yet
    // finds no pipe (and ends), one connected but not accepted sees it close.
    void stop_listening();

    // The updater's exit code (a signal as 128 + its number); nothing on timeout.
    std::optional<int> wait_exit(int timeout_ms);

    // -1 before the start and once the exit was collected.
    process_id updater_pid() const noexcept;

private:
    // The updater, its action, the pipe's name, the action's other arguments.
    std::vector<std::string> updater_command(const std::string& updater, const std::vector<std::string>& arguments) const;

    struct native;
    std::unique_ptr<native> m_native;
    std::string m_pipe_name;
};

}  // namespace launcher
