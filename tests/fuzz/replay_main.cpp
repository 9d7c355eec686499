// Without libFuzzer: feeds a fuzz target every file of the given folders and a
// fixed set of variations of each (truncations and byte flips), so the targets
// build and run with the ordinary compiler as part of the test suite.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "tests/support/ci.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run(const std::vector<std::uint8_t>& input) { LLVMFuzzerTestOneInput(input.data(), input.size()); }

void run_variations(std::vector<std::uint8_t> input) {
    run(input);
    for (std::size_t cut = 0; cut < input.size(); cut += 1 + input.size() / 64)
        run(std::vector<std::uint8_t>(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(cut)));
    std::uint32_t state = 2463534242u;
    for (int i = 0; i < 256 && !input.empty(); ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        std::vector<std::uint8_t> changed = input;
        changed[state % changed.size()] ^= static_cast<std::uint8_t>(1u << (state % 8));
        run(changed);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t files = 0;
    run({});
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path root(argv[i]);
        std::error_code ec;
        if (!std::filesystem::exists(root, ec))
            continue;
        std::vector<std::filesystem::path> paths;
        if (std::filesystem::is_directory(root, ec)) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ec))
                if (entry.is_regular_file())
                    paths.push_back(entry.path());
        } else {
            paths.push_back(root);
        }
        for (const auto& path : paths) {
            std::ifstream in(path, std::ios::binary);
            run_variations(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}));
            ++files;
        }
    }
    std::printf("replayed %zu inputs with variations\n", files);
    // Every target has a seed corpus: none found means a wrong path, not a pass.
    if (files == 0 && test_support::skips_are_failures()) {
        std::printf("no seed corpus found, and with CI=true that is a failure\n");
        return 1;
    }
    return 0;
}
