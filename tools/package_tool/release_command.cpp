/*
 * Parses the arguments of `bpk release` into release_options, hands them to make_release, and
 * turns the outcome into an exit status: 0 on success, 1 when the release fails, and 2 for a
 * malformed command line. Every option takes exactly one value, and pairs are read from argv[2]
 * on. Repeated --old and --tracker values accumulate, while any other repeated option keeps its
 * last value. Any text that reaches the terminal passes through printable_text first, since option
 * values and failure reasons may quote names from game folders.
 */
#include "release_command.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "release_maker.h"
#include "release_names.h"

namespace brennamor::package_tool {

const char* const release_usage =
    "  bpk release --name GAME --new NEW_FOLDER --release-version VERSION --key KEY.pem --out OUT\n"
    "           [--old OLD_VERSION=OLD_FOLDER]... [--tracker URL]... [--web-seed-base URL] [--jobs N]\n"
    "           [--folder-room BYTES]\n"
    "      A whole signed release. For every --old: OUT/files/GAME-OLD_VERSION-VERSION.bpk, which\n"
    "      turns exactly that folder into NEW_FOLDER: unchanged files are left alone, added ones\n"
    "      extracted, changed ones extracted whole or patched (bspatch, rbspatch or apatch,\n"
    "      whichever is smallest packed; patches are made on N cores, default all), removed ones\n"
    "      moved out; every file is checked by size and CRC before one transaction puts all of\n"
    "      them in place; permission bits follow NEW_FOLDER; folders are made and, once empty,\n"
    "      removed. OUT/files/GAME-VERSION-full.bpk installs NEW_FOLDER onto any folder. Each\n"
    "      package is signed with its strong block and has its .torrent (the trackers, and the\n"
    "      web seed URL + the package's name). OUT/release.conf tells the update server which\n"
    "      package each version gets (any other version, and every full update, the full one);\n"
    "      OUT/release.txt says what was chosen for each file; OUT/scripts holds the scripts.\n"
    "      Refused: links and other special files, paths an install line cannot carry with a game\n"
    "      folder of --folder-room bytes (default 64), a path that is a file on one side and a\n"
    "      folder on the other, and a game folder holding the updater's own downloads or\n"
    "      .brennamor_transactions at its top (checked before anything is written).\n";

namespace {

// Command-line mistakes (2) are kept apart from a release that was tried and failed (1).
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

int usage_error(const std::string& message) {
    std::fprintf(stderr, "bpk: %s (see bpk --help)\n", printable_text(message).c_str());
    return exit_usage;
}

// strtoul skips leading whitespace and turns "-1" into a huge value, so a leading '-' is refused
// outright, and *end must be the terminator so "4x" fails. On overflow, strtoul returns ULONG_MAX,
// which the callers' upper bounds then reject. Examples: "12" gives 12 and true, and "" gives
// false.
bool parse_count(const std::string& text, unsigned long& value) {
    char* end = nullptr;
    value = std::strtoul(text.c_str(), &end, 10);
    return !text.empty() && *end == '\0' && text[0] != '-';
}

}  // namespace

int run_release_command(int argc, char** argv) {
    release_options options;
    // The loop starts at 2 because argv[1] is "release". Each option consumes the next argument,
    // so an option in last place is reported as missing its value instead of being read past argc.
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc)
            return usage_error(option + " needs a value");
        const std::string value = argv[++i];
        unsigned long count = 0;
        if (option == "--name") options.name = value;
        else if (option == "--new") options.new_folder = value;
        else if (option == "--release-version") options.version = value;
        else if (option == "--key") options.key = value;
        else if (option == "--out") options.out = value;
        else if (option == "--tracker") options.trackers.push_back(value);
        else if (option == "--web-seed-base") options.web_seed_base = value;
        else if (option == "--old") {
            // Only the first '=' splits the value, so "1.2=/games/a=b" gives version "1.2" and
            // folder "/games/a=b". Either side being empty is refused.
            const auto equals = value.find('=');
            if (equals == std::string::npos || equals == 0 || equals + 1 == value.size())
                return usage_error("--old takes VERSION=FOLDER");
            options.old_folders.emplace_back(value.substr(0, equals), value.substr(equals + 1));
        } else if (option == "--jobs") {
            // A value of 0 is accepted and is documented as meaning every core; anything above 256
            // is refused.
            if (!parse_count(value, count) || count > 256)
                return usage_error("--jobs takes a number of threads (0: every core)");
            options.jobs = static_cast<unsigned>(count);
        } else if (option == "--folder-room") {
            // Values from 5 to 200 bytes inclusive are accepted, and this is later the room
            // check_release_path leaves for the player's game folder.
            if (!parse_count(value, count) || count < 5 || count > 200)
                return usage_error("--folder-room takes a byte count from 5 to 200");
            options.folder_room = count;
        } else {
            return usage_error("unknown option " + option + " for release");
        }
    }
    // Options may come in any order, so the required ones can only be checked once the loop has
    // finished.
    if (options.name.empty() || options.new_folder.empty() || options.version.empty() || options.key.empty() ||
        options.out.empty())
        return usage_error("release needs --name, --new, --release-version, --key and --out");
    std::string error;
    if (!make_release(options, error)) {
        // The reason may quote a name from a game folder.
        std::fprintf(stderr, "bpk: %s\n", printable_text(error).c_str());
        return exit_failure;
    }
    const std::string out = printable_text(options.out);
    // The number of delta packages is the number of --old values, since make_release makes exactly
    // one per old folder or fails.
    std::printf("%s/release.conf, %s/release.txt, %zu delta packages and the full package in %s/files\n",
                out.c_str(), out.c_str(), options.old_folders.size(), out.c_str());
    return 0;
}

}  // namespace brennamor::package_tool
