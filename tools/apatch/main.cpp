// apatch: applies an apatch file (the "mspatch" kind). The updater runs it
// from its own folder as `apatch PATCH OLD NEW`.

#include <cstdio>
#include <cstring>
#include <string>

#include "apatch_format.h"
#include "quelno/platform/program_arguments.h"

int main(int argc, char** argv) {
    quelno::platform::program_arguments utf8_arguments(argc, argv);  // the same count, in UTF-8
    argv = utf8_arguments.argv();
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(
            "apatch PATCH OLD NEW\n"
            "  Writes NEW from OLD and PATCH (made by `bpatch make apatch`). OLD is checked\n"
            "  against the patch before and NEW after; NEW appears only when complete and may\n"
            "  name OLD itself.\n"
            "Exit status: 0 success, 1 failure (the reason on stderr), 2 wrong usage.\n",
            stdout);
        return 0;
    }
    if (argc != 4) {
        std::fputs("usage: apatch PATCH OLD NEW (see --help)\n", stderr);
        return 2;
    }
    std::string error;
    if (!brennamor::patch_tools::apply_apatch(argv[1], argv[2], argv[3], error)) {
        std::fprintf(stderr, "apatch: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
