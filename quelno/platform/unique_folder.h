#pragma once
// A new folder under a name no one else has, for work files that must not
// meet another run's.

#include <string>

namespace quelno::platform {

// Creates the folder prefix + six random letters or digits, open to its owner
// only where the system keeps such rights, and returns its path; empty with
// errno when none can be made.
std::string make_unique_folder(const std::string& prefix);

}  // namespace quelno::platform
