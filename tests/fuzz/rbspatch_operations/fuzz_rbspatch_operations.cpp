// The rbspatch applier on arbitrary operation lists and data. The harness
// writes a valid header (so the operations are reached) around the input:
// 2 bytes of list length in words, 4 bytes of target length, then the list and
// the operation data. The source is 3 pages and a byte; windows are one page,
// so operations cross them.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "package/patch_kinds.h"
#include "package/rbspatch_format.h"

namespace {

using namespace brennamor::package;

int memory_file(const char* name) { return ::memfd_create(name, 0); }

bool fill(int file, const std::uint8_t* data, std::size_t size) {
    return ::ftruncate(file, 0) == 0 && ::pwrite(file, data, size, 0) == static_cast<ssize_t>(size);
}

std::string path_of(int file) { return "/proc/self/fd/" + std::to_string(file); }

void put(std::uint8_t* at, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const int source = memory_file("source"), patch = memory_file("patch"), target = memory_file("target");
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    if (size < 6 || source < 0 || patch < 0 || target < 0)
        return 0;
    std::vector<std::uint8_t> old_data(3 * page + 1);
    for (std::size_t i = 0; i < old_data.size(); ++i)
        old_data[i] = static_cast<std::uint8_t>(i * 13 + i / 251);
    const std::size_t rest = size - 6;
    const std::size_t ops = std::min<std::size_t>(4u * (data[0] | data[1] << 8), rest / 4 * 4);
    const std::uint64_t target_size = static_cast<std::uint64_t>(data[2] | data[3] << 8 | data[4] << 16) |
                                      static_cast<std::uint64_t>(data[5]) << 24;
    std::vector<std::uint8_t> file(rbspatch_header_size);
    put(file.data() + rbspatch_patch_length_at, rbspatch_header_size + rest, 8);
    put(file.data() + rbspatch_ops_length_at, ops, 4);
    put(file.data() + rbspatch_source_length_at, old_data.size(), 8);
    put(file.data() + rbspatch_target_length_at, target_size, 8);
    file.insert(file.end(), data + 6, data + size);
    if (!fill(source, old_data.data(), old_data.size()) || !fill(patch, file.data(), file.size()))
        return 0;

    progress_data delta, copy;
    const progress_callback report = [](const progress_data&) { return true; };
    rbspatch_progress progress{delta, copy, report, 0.5f};
    apply_rbspatch_with_view(progress, path_of(source).c_str(), path_of(patch).c_str(), path_of(target).c_str(),
                             [](unsigned) { return false; }, page);
    return 0;
}
