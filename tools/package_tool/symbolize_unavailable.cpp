// bpk symbolize where libdw is not at hand: the frames of a crash report name
// Linux ELF modules and their DWARF, which this build cannot read.

#include <cstdio>

#include "symbolize_command.h"

namespace bpk {

int command_symbolize(int, char**) {
    std::fputs("bpk: symbolize is not available in this build: it reads the Linux build's ELF/DWARF symbols "
               "with libdw; run the Linux bpk to symbolize crash reports\n",
               stderr);
    return 1;
}

}  // namespace bpk
