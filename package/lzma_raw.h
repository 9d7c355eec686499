#pragma once
// Raw LZMA2 decoding with liblzma: no container, the dictionary size fixed by
// the reader (a property byte that is never stored in the package), memory
// from the installer allocator.

#include <lzma.h>

#include <cstddef>
#include <cstdint>

namespace brennamor::package {

// LZMA2 dictionary-size property: (2 | (p & 1)) << (p / 2 + 11) bytes.
std::uint32_t lzma2_dictionary_size(unsigned property) noexcept;

inline constexpr unsigned files_header_dictionary_property = 8;  // 64 KiB
inline constexpr unsigned contents_dictionary_property = 34;     // 512 MiB

// Decodes a complete raw LZMA2 buffer (the files header) into at most capacity
// bytes; returns how many bytes came out. The decoder's own verdict is not
// needed: a damaged header fails the signature check that follows.
std::size_t decode_lzma2_buffer(const std::uint8_t* in, std::size_t in_size, std::uint8_t* out, std::size_t capacity,
                                unsigned dictionary_property) noexcept;

// A streaming raw LZMA2 decoder.
class lzma2_decoder {
public:
    lzma2_decoder() noexcept;
    ~lzma2_decoder();
    lzma2_decoder(const lzma2_decoder&) = delete;
    lzma2_decoder& operator=(const lzma2_decoder&) = delete;

    // Reserves the dictionary (through the installer allocator). False when it cannot.
    bool start(unsigned dictionary_property) noexcept { return start_with_size(lzma2_dictionary_size(dictionary_property)); }
    // The same with a size in bytes; starting again reuses a dictionary of the same size.
    bool start_with_size(std::uint32_t dictionary_size) noexcept;

    lzma_stream& stream() noexcept { return m_stream; }

    // One decoding step; finish says that no input follows what is given.
    lzma_ret step(bool finish) noexcept { return lzma_code(&m_stream, finish ? LZMA_FINISH : LZMA_RUN); }

private:
    lzma_stream m_stream;
    lzma_allocator m_allocator;
    bool m_started = false;
};

// liblzma's allocator calls, served by the installer allocator.
lzma_allocator installer_lzma_allocator() noexcept;

}  // namespace brennamor::package
