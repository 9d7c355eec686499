#pragma once
// The machine state of an unhandled exception as the exception filter received
// it: what the stack printer walks from.

#include <windows.h>

namespace quelno::debug {

struct crash_context {
    const EXCEPTION_POINTERS* exception = nullptr;
};

}  // namespace quelno::debug
