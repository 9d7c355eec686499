#pragma once
// File names that the system's shell would read as more than text (quotes,
// variables, command substitution, separators), for the paths a patch kind
// hands to a command line. Each system's set holds only names its files may have.

namespace patch_test {

struct hostile_names {
    const char* folder;
    const char* old_file;
    const char* patch;
    const char* target;
    // What the target's name would make the shell create, were it run as a command.
    const char* injected_file;
};

hostile_names shell_hostile_names();

}  // namespace patch_test
