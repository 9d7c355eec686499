#pragma once

namespace brennamor_updater {

// When BRENNAMOR_UPDATER_SELF_TEST names a failure ("check", "fatal", "fpe",
// "segv", "segv-thread" (on a worker thread), "heap" (heap corruption) or
// "stack-overflow"), produce it, so that support can see on any machine that failures end with
// their report, log lines and exit code.
void run_self_test_if_asked();

}  // namespace brennamor_updater
