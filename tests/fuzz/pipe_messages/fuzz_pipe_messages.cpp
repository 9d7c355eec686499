// Whatever a launcher sends: the bytes go through a real socket into the
// updater's pipe reader and message handler, and the run must end cleanly.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "updater/io_loop.h"
#include "updater/updater.h"

namespace {

struct listener {
    std::string path;
    int fd = -1;
    listener() {
        char folder[] = "/tmp/brennamor-fuzz-XXXXXX";
        if (::mkdtemp(folder) == nullptr)
            std::abort();
        path = std::string(folder) + "/pipe";
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0)
            std::abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static listener l;
    const char* argv[] = {"brennamor_updater", "copy", l.path.c_str(), "/nonexistent", "fuzzer"};
    brennamor_updater::updater u(5, argv);
    boost::system::error_code ec;
    u.link().open(l.path, ec);
    if (ec)
        std::abort();
    const int connection = ::accept(l.fd, nullptr, nullptr);
    // Small inputs fit the socket buffer, so the write never blocks.
    if (size > 0 && ::send(connection, data, size < 65536 ? size : 65536, MSG_NOSIGNAL) < 0)
        std::abort();
    ::close(connection);
    u.assume_state(brennamor_updater::state_failed);
    brennamor_updater::run_io_loop(u.io(), ec);
    if (u.link().connected() || u.state() != brennamor_updater::state_aborted)
        std::abort();
    return 0;
}
