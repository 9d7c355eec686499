#pragma once
// Whether our unhandled-exception filter is in place: then the trap after a
// failed check reaches it, and it ends the process with the crash's exit code.

namespace quelno::debug {

bool exception_filter_installed() noexcept;

}  // namespace quelno::debug
