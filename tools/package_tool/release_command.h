#pragma once
// bpk release: the command line of make_release (release_maker.h).

namespace brennamor::package_tool {

extern const char* const release_usage;

// argv[1] is "release". Returns bpk's exit status.
int run_release_command(int argc, char** argv);

}  // namespace brennamor::package_tool
