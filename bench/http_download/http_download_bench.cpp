// Downloads one URL path into a file with the HTTP client (file mode) and prints
// the bytes, the time, the throughput and the peak memory of the process.
//   http_download_bench <host> <port> <path> <output file>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <boost/asio/io_context.hpp>

#include "quelno/network_core/http_client.h"
#include "quelno/platform/async_file.h"

namespace {

// Peak resident memory of this process, in KiB.
long peak_memory_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <host> <port> <path> <output file>\n", argv[0]);
        return 2;
    }
    boost::asio::io_context io;
    quelno::platform::async_file file(io);
    boost::system::error_code error;
    if (!file.open(argv[4], error) || !file.set_size(0, error)) {
        std::fprintf(stderr, "cannot open %s: %s\n", argv[4], error.message().c_str());
        return 1;
    }
    quelno::network_core::http_client client(io);
    boost::system::error_code result;
    unsigned short status = 0;
    const auto started = std::chrono::steady_clock::now();
    client.get(
        argv[1], argv[2], argv[3],
        [&](const boost::system::error_code& e, unsigned short s) {
            result = e;
            status = s;
        },
        {}, &file, 0);
    io.run();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    file.close();
    if (result) {
        std::fprintf(stderr, "download failed: %s (status %u)\n", result.message().c_str(), status);
        return 1;
    }
    const auto bytes = static_cast<double>(client.position());
    std::printf("bytes=%llu seconds=%.3f mb_per_s=%.1f peak_kib=%ld\n",
                static_cast<unsigned long long>(client.position()), seconds, bytes / seconds / 1e6, peak_memory_kib());
    return 0;
}
