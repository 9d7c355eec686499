#pragma once
// Runs a program to its end with the arguments given as they are (no shell
// between), its standard output and error captured together.

#include <string>
#include <vector>

namespace test_support {

struct program_result {
    // The exit code; -1 when the program could not be started (output then
    // says why). A POSIX
    // program ended by a signal counts as 128 + signal, as a shell reports it.
    int status = -1;
    std::string output;
};

// arguments[0] is the program's path.
program_result run_program(const std::vector<std::string>& arguments);

}  // namespace test_support
