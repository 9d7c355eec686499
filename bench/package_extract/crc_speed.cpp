// The package checksum beside zlib's crc32 over the same 256 MiB buffer.
// Prints GB/s of each (best of five) and the ratio.

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "package/crc.h"

namespace {

template <typename F>
double best_seconds(F&& run) {
    double best = 1e9;
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

}  // namespace

int main() {
    std::vector<unsigned char> buffer(256u << 20);
    unsigned state = 12345;
    for (auto& b : buffer) {
        state = state * 1103515245u + 12345u;
        b = static_cast<unsigned char>(state >> 16);
    }
    volatile unsigned sink = 0;
    const double ours = best_seconds([&] { sink = sink + brennamor::package::package_crc(buffer.data(), buffer.size()); });
    const double zlib = best_seconds([&] {
        // zlib computes the same register: crc32(r ^ ~0, ...) ^ ~0; the bit reversal comes last.
        sink = sink + static_cast<unsigned>(crc32(0xFFFFFFFFul, buffer.data(), static_cast<uInt>(buffer.size())) ^ 0xFFFFFFFFul);
    });
    const double gb = static_cast<double>(buffer.size()) / 1e9;
    std::printf("crc: package_crc %.2f GB/s, zlib crc32 %.2f GB/s, ratio %.2f\n", gb / ours, gb / zlib, zlib / ours);
    return 0;
}
