#pragma once
// What a launcher does around the protocol: a private socket named so that the
// game name starts at its 30th character, the updater started with that name,
// packets read and sent, and the updater's exit code collected.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace launcher {

// Starts a program with this process's environment plus extra NAME=VALUE entries
// (which replace entries of the same name), in a process group of its own (so a
// terminal's Ctrl-C reaches only the launcher). With quiet, its stderr goes to /dev/null.
// Returns its pid, or -1 with the reason in error.
pid_t spawn_process(const std::vector<std::string>& arguments, const std::vector<std::string>& extra_environment,
                    bool quiet, std::string& error);

class launcher_session {
public:
    launcher_session() = default;
    ~launcher_session();
    launcher_session(const launcher_session&) = delete;
    launcher_session& operator=(const launcher_session&) = delete;

    // A private folder whose path and "/" make the 29-character prefix, and a
    // listening socket named by the game inside it.
    bool listen(const std::string& game, std::string& error);
    const std::string& pipe_name() const noexcept { return m_pipe_name; }

    // Starts the updater with the action first and the pipe name inserted as the
    // second argument. extra_environment entries are NAME=VALUE.
    bool start_updater(const std::string& updater, const std::vector<std::string>& arguments, std::string& error,
                       const std::vector<std::string>& extra_environment = {});

    // Waits for the updater to connect.
    bool accept(int timeout_ms);

    enum class read_result { packet, timeout, closed };
    // One packet's bytes after the length field.
    read_result read_packet(std::vector<std::uint8_t>& body, int timeout_ms);
    // Raw bytes, for checks of the exact wire format.
    read_result read_exactly(std::uint8_t* out, std::size_t size, int timeout_ms);

    bool send(const std::vector<std::uint8_t>& bytes);
    void close_pipe();
    // No connection is taken any more: an updater that has not connected yet
    // finds no pipe (and ends), one connected but not accepted sees it close.
    void stop_listening();

    // The updater's exit code (a signal as 128 + its number); nothing on timeout.
    std::optional<int> wait_exit(int timeout_ms);

    pid_t updater_pid() const noexcept { return m_pid; }
    int connection() const noexcept { return m_connection; }

private:
    std::string m_folder;
    std::string m_pipe_name;
    int m_listener = -1;
    int m_connection = -1;
    pid_t m_pid = -1;
};

}  // namespace launcher
