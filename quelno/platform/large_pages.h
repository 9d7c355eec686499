#pragma once
// Large pages for large buffers: a buffer of tens of megabytes filled once
// costs a page fault per 4 KiB page, which can take more time than the work
// done on it. Where the system backs memory with 2 MiB pages on request,
// asking for them leaves one fault per 2 MiB.

#include <cstddef>

namespace quelno::platform {

// Asks for large pages over the 2 MiB-aligned stretches inside
// [data, data + size) of anonymous memory not yet touched. Only advice: where
// the system has none to give, or no such request (Windows), nothing changes.
void advise_large_pages(void* data, std::size_t size) noexcept;

}  // namespace quelno::platform
