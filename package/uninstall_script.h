#pragma once
// The uninstall script: the install script's `cmd` lines alone, run one after
// the other through the shell with the same folder variables. The script comes
// with the installed game, so anything wrong in it (or a command that fails)
// ends the uninstall: there is nobody left to ask and nothing to roll back.
// Its commands run as the updater's user, who may be root: a script that
// another user could have written or replaced is not run at all.

#include <array>
#include <cstddef>
#include <string>

#include "package/folder_table.h"

namespace brennamor::package {

// 512 KiB: a script this long or longer is refused.
inline constexpr long long uninstall_script_limit = 524288;

// Runs every line in order. True when each ran and exited with 0; otherwise
// false at the first failure, nothing after it run, with failure the message
// to end the process with (the caller ends it, once it has cleaned up).
bool run_uninstall_script(const char* script_path, const std::array<std::string, given_folder_count>& folders,
                          std::string& failure);

}  // namespace brennamor::package
