// What every platform's session shares: the updater's command and the reads built on read_some.

#include "tools/launcher/launcher_session.h"

#include <algorithm>
#include <chrono>

namespace launcher {

// Builds the updater's argv as the updater path, then the first argument (the action), then
// m_pipe_name, then the remaining arguments. For example, updater "u" with arguments
// {"install","x"} gives {"u","install",pipe,"x"}. If the arguments are empty, the pipe name is not
// added.
std::vector<std::string> launcher_session::updater_command(const std::string& updater,
                                                           const std::vector<std::string>& arguments) const {
    std::vector<std::string> command = {updater};
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        command.push_back(arguments[i]);
        if (i == 0)
            command.push_back(m_pipe_name);
    }
    return command;
}

launcher_session::read_result launcher_session::read_exactly(std::uint8_t* out, std::size_t size, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::size_t got = 0;
    while (got < size) {
        // One deadline covers the whole read, not each read_some call. Each call gets the time
        // still left, clamped to 0, so a late call still collects bytes that have already arrived.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const std::optional<std::size_t> n = read_some(out + got, size - got, std::max(static_cast<int>(left.count()), 0));
        if (!n)
            return read_result::closed;
        got += *n;
        // This times out only when bytes are still missing and no time was left before this read;
        // a short read with time left loops again.
        if (got < size && left.count() <= 0)
            return read_result::timeout;
    }
    return read_result::packet;
}

launcher_session::read_result launcher_session::read_packet(std::vector<std::uint8_t>& body, int timeout_ms) {
    std::uint8_t length_bytes[2];
    const read_result r = read_exactly(length_bytes, 2, timeout_ms);
    if (r != read_result::packet)
        return r;
    // The length is two bytes, low byte first, so 0x10, 0x01 gives 272. A length of 0 returns
    // packet without reading.
    body.resize(static_cast<std::size_t>(length_bytes[0] | (length_bytes[1] << 8)));
    return body.empty() ? read_result::packet : read_exactly(body.data(), body.size(), timeout_ms);
}

}  // namespace launcher
