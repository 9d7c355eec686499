#pragma once
// bpk symbolize REPORT [--symbols DIR]...: names the frames of a crash report
// from a stripped build with the publisher's unstripped binaries.

namespace bpk {

// argv[1] is "symbolize". Exit status as bpk's: 0, 1 failure, 2 wrong usage.
int command_symbolize(int argc, char** argv);

}  // namespace bpk
