#pragma once
// The x86 branch-call-jump converter (the LZMA SDK's and xz's "x86" filter):
// relative CALL/JMP targets become absolute on encoding, which compresses
// better, and relative again on decoding. Packages filter each ".exe"/".dll"
// file on its own, from start offset 0 with a zero state.

#include <cstddef>
#include <cstdint>

namespace brennamor::package {

void bcj_x86_decode(std::uint8_t* data, std::size_t size) noexcept;
void bcj_x86_encode(std::uint8_t* data, std::size_t size) noexcept;

// Whether a package file name gets the filter: it ends in ".exe" or ".dll",
// compared case-sensitively.
bool is_bcj_filtered_name(const char* name) noexcept;

}  // namespace brennamor::package
