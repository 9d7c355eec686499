// Opens and extracts arbitrary bytes as a package. The signature check is
// replaced by one that accepts, so that the files table and the contents are
// reached; the consumer takes everything. A strong-signature block, when the
// bytes hold one, is parsed, its release compared and the package hashed.
// The contents go through the chunk-header walk, and where it finds segments,
// through decoding them side by side (on every processor); the walk also runs
// alone over the bytes, so that it is reached on a machine with one processor.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "package/installer_allocator.h"
#include "package/lzma2_segments.h"
#include "package/package_reader.h"
#include "package/strong_signature.h"

namespace {

using namespace brennamor::package;

// Large blocks (the 512 MiB dictionary) are mapped, not malloc'ed: the sanitizer
// would write shadow memory for all of them on every input.
class mapping_allocator final : public base_allocator {
public:
    void* allocate(std::uint32_t size) override {
        if (size < large) {
            void* block = std::malloc(size + header);
            if (block == nullptr)
                return nullptr;
            *static_cast<std::uint32_t*>(block) = 0;
            return static_cast<char*>(block) + header;
        }
        void* block = ::mmap(nullptr, size + header, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (block == MAP_FAILED)
            return nullptr;
        *static_cast<std::uint32_t*>(block) = size;
        return static_cast<char*>(block) + header;
    }
    void deallocate(void* pointer) override {
        char* block = static_cast<char*>(pointer) - header;
        const std::uint32_t size = *reinterpret_cast<std::uint32_t*>(block);
        if (size == 0)
            std::free(block);
        else
            ::munmap(block, size + header);
    }

private:
    static constexpr std::uint32_t large = 1u << 20;
    static constexpr std::size_t header = 16;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static mapping_allocator allocator;
    static const int file = [] {
        set_installer_allocator(&allocator);
        return ::memfd_create("package", 0);
    }();
    if (file < 0 || ::ftruncate(file, 0) != 0 || ::pwrite(file, data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", file);

    std::uint64_t delivered = 0;
    const get_decompress_callback get_callback = [&](const char*, unsigned long long, const error_callback&) {
        return decompress_callback([&](const void* bytes, unsigned count, bool, const error_callback&) {
            // Touch the bytes so that an overrun shows.
            const auto* begin = static_cast<const volatile std::uint8_t*>(bytes);
            for (unsigned i = 0; i < count; i += 997)
                delivered += begin[i];
            return count;
        });
    };
    const progress_callback progress = [](const progress_data&) { return true; };
    const error_callback no_retry = [](unsigned) { return false; };
    const signature_verifier accept = [](const void*, unsigned, const void*, unsigned) {
        return quelno::crypt::signature_valid;
    };
    strong_policy strong;
    strong.check = strong_policy::mode::if_present;
    strong.verify = accept;
    strong.minimum_release = "1.0";
    extract_package(path, get_callback, progress, no_retry, accept, &strong);

    const std::uint64_t contents_start = size > 271 ? 271 : 0;
    std::vector<lzma2_segment> segments;
    find_lzma2_segments(
        [&](std::uint64_t offset, std::uint8_t* out, std::size_t count) {
            if (offset > size || size - offset < count)
                return false;
            std::memcpy(out, data + offset, count);
            return true;
        },
        contents_start, size, {}, segments);
    return 0;
}
