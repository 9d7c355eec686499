#pragma once
// The machine state of a crash as the signal handler received it: what the
// stack printer walks from and what the minidump records.

#include <signal.h>
#include <ucontext.h>

namespace quelno::debug {

struct crash_context {
    int signal_number = 0;
    const siginfo_t* info = nullptr;
    const ucontext_t* context = nullptr;
};

}  // namespace quelno::debug
