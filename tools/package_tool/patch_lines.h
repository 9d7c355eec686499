#pragma once
// The publisher's shorthand for a patched file. In the script given to
// `bpk make`, a line
//   patched( "KIND", "SOURCE", "PATCH", "TARGET", "NEW" )       (or with ", RATIO" for rbspatch)
// becomes the two lines the interpreter runs:
//   patch( "KIND", "SOURCE", "PATCH", "TARGET" )                (RATIO kept)
//   assert( "TARGET", SIZE, CRC )
// with SIZE and CRC of NEW, the new version of the file on the publisher's
// machine, named below the --from folder as package names are.

#include <string>

namespace brennamor::package_tool {

// False with a reason (naming the line) when a `patched` line is malformed or
// its NEW file cannot be read. Other lines are kept as they are.
bool expand_patch_lines(const std::string& script, const std::string& from, std::string& expanded,
                        std::string& error);

}  // namespace brennamor::package_tool
