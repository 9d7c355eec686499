#pragma once
// A minidump of the crashed process in the MDMP format that crash tools read on
// Linux (lldb opens it with the executable and shows the crashed thread's frames).
// Written by hand with system calls and mapped scratch memory only, so that it
// still works when the crash damaged the heap.
//
// Streams: system information (x86-64 Linux), the crashed thread with its
// register context and stack memory, the memory list, the modules of
// /proc/self/maps with their ELF build ids as CodeView records, the exception
// (signal, code and address), and Linux's maps, status, command line, auxiliary
// vector and os-release texts.

#include "quelno/debug/posix/crash_context.h"

namespace quelno::debug {

// False when the file cannot be created or written.
bool write_minidump(const char* path, const crash_context& context) noexcept;

}  // namespace quelno::debug
