#pragma once
// The uninstall script: the install script's `cmd` lines alone, run one after
// the other through the shell with the same folder variables. The script comes
// with the installed game, so anything wrong in it (or a command that fails)
// ends the process through quelno::debug::fatal: there is nobody left to ask
// and nothing to roll back.

#include <array>
#include <cstddef>
#include <string>

#include "package/folder_table.h"

namespace brennamor::package {

// 512 KiB: a script this long or longer is refused.
inline constexpr long long uninstall_script_limit = 524288;

// Returns only when every line ran and exited with 0.
void run_uninstall_script(const char* script_path, const std::array<std::string, given_folder_count>& folders);

}  // namespace brennamor::package
