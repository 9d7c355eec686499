/*
 * Connects liblzma's raw LZMA2 decoder to the installer allocator, so every allocation liblzma
 * makes goes through installer_allocator() within its 32-bit size limit. decode_lzma2_buffer runs
 * a whole buffer through one finishing step; lzma2_decoder owns a stream and ends it on
 * destruction once started.
 */
#include "package/lzma_raw.h"

#include <cstdint>

#include "package/installer_allocator.h"

namespace brennamor::package {

namespace {

void* allocate(void*, std::size_t count, std::size_t size) {
    // The allocator takes 32-bit sizes; a larger request is refused, not cut.
    if (size != 0 && count > UINT32_MAX / size)
        return nullptr;
    return installer_allocator().allocate(static_cast<std::uint32_t>(count * size));
}

void release(void*, void* pointer) {
    if (pointer != nullptr)
        installer_allocator().deallocate(pointer);
}

bool raw_decoder(lzma_stream& stream, std::uint32_t dictionary_size) {
    lzma_options_lzma options{};
    options.dict_size = dictionary_size;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    return lzma_raw_decoder(&stream, filters) == LZMA_OK;
}

}  // namespace

lzma_allocator installer_lzma_allocator() noexcept { return lzma_allocator{allocate, release, nullptr}; }

std::uint32_t lzma2_dictionary_size(unsigned property) noexcept {
    // Property 8 gives 2 << 15 = 64 KiB, 9 gives 3 << 15 = 96 KiB, and 34 gives 2 << 28 = 512 MiB.
    return (2u | (property & 1u)) << (property / 2 + 11);
}

std::size_t decode_lzma2_buffer(const std::uint8_t* in, std::size_t in_size, std::uint8_t* out, std::size_t capacity,
                                unsigned dictionary_property) noexcept {
    lzma2_decoder decoder;
    if (!decoder.start(dictionary_property))
        return 0;
    lzma_stream& stream = decoder.stream();
    stream.next_in = in;
    stream.avail_in = in_size;
    stream.next_out = out;
    stream.avail_out = capacity;
    decoder.step(true);
    // Counts only what was written: capacity 1000 with 400 bytes left unused returns 600.
    return capacity - stream.avail_out;
}

lzma2_decoder::lzma2_decoder() noexcept : m_stream(LZMA_STREAM_INIT), m_allocator(installer_lzma_allocator()) {}

lzma2_decoder::~lzma2_decoder() {
    if (m_started)
        lzma_end(&m_stream);
}

bool lzma2_decoder::start_with_size(std::uint32_t dictionary_size) noexcept {
    // The allocator must be set before the decoder reserves its dictionary; it points at a member,
    // and copying is deleted, so the pointer stays valid for the stream's life.
    m_stream.allocator = &m_allocator;
    // Set before initialising, so the destructor calls lzma_end even when initialisation fails.
    m_started = true;
    return raw_decoder(m_stream, dictionary_size);
}

}  // namespace brennamor::package
