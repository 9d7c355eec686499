// bpatch: makes and applies the patches of the install script's `patch`
// command. See usage().

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "apatch_format.h"
#include "bspatch_maker.h"
#include "package/package_report.h"
#include "package/patch_kinds.h"
#include "quelno/platform/program_arguments.h"
#include "rbspatch_maker.h"

namespace {

using namespace brennamor;

// The codes that usage documents: 1 for a failure whose reason goes to stderr, 2 for wrong usage.
// Success returns 0 directly.
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

void usage(std::FILE* out) {
    std::fputs(
        "bpatch - make and apply Brennamor patches\n"
        "\n"
        "  bpatch make KIND OLD NEW PATCH [--view BYTES] [--level N]\n"
        "      Writes PATCH, which turns OLD into NEW. PATCH appears only when complete.\n"
        "  bpatch apply KIND OLD NEW PATCH [--view BYTES]\n"
        "      Writes NEW from OLD and PATCH, as the updater does.\n"
        "\n"
        "KIND:\n"
        "  bspatch   whole-file bsdiff delta, applied in memory; files below 2 GiB.\n"
        "  rbspatch  block delta for large files that change little: source copies, zero\n"
        "            runs, literal data and bsdiff blocks; applied through mapped windows.\n"
        "            --view sets the window length (default 268435456); patches made with\n"
        "            a view must be applied with a view at least as long.\n"
        "  apatch    the mspatch kind's format: a zstd frame with OLD as its prefix\n"
        "            (--level, default 19); OLD and NEW together below 2 GiB.\n"
        "The package's LZMA2 compresses bspatch and rbspatch patches; compare sizes after it.\n"
        "\n"
        "Exit status: 0 success, 1 failure (the reason on stderr), 2 wrong usage.\n",
        out);
}

// Returns exit_failure so that callers can return its result straight from main.
int fail(const std::string& message) {
    std::fprintf(stderr, "bpatch: %s\n", message.c_str());
    return exit_failure;
}

// Decimal only. True when the text is not empty and strtoull consumed all of it.
bool parse_number(const char* text, unsigned long long& value) {
    char* end = nullptr;
    value = std::strtoull(text, &end, 10);
    return *text != '\0' && *end == '\0';
}

struct command_line {
    std::string action, kind, old_path, new_path, patch_path;
    // The defaults hold unless --view or --level is given. view is used only by rbspatch and level
    // only by apatch.
    unsigned long long view = package::rbspatch_view_size;
    unsigned long long level = patch_tools::apatch_default_level;
};

// The options and the five words; an exit code when they are not usable.
std::optional<int> parse_command_line(int argc, char** argv, command_line& line) {
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // Options may come anywhere among the five words. The value is the next argument, consumed
        // through ++i, and zero is refused like a non-number.
        if (option == "--view" || option == "--level") {
            unsigned long long& into = option == "--view" ? line.view : line.level;
            if (i + 1 >= argc || !parse_number(argv[++i], into) || into == 0) {
                std::fprintf(stderr, "bpatch: %s needs a positive number\n", option.c_str());
                return exit_usage;
            }
        } else if (option.size() > 1 && option[0] == '-') {
            std::fprintf(stderr, "bpatch: unknown option %s (see --help)\n", option.c_str());
            return exit_usage;
        } else {
            positional.push_back(option);
        }
    }
    // There must be exactly five words, the first being make or apply. Otherwise the full usage
    // goes to stderr.
    if (positional.size() != 5 || (positional[0] != "make" && positional[0] != "apply")) {
        usage(stderr);
        return exit_usage;
    }
    line.action = positional[0];
    line.kind = positional[1];
    line.old_path = positional[2];
    line.new_path = positional[3];
    line.patch_path = positional[4];
    // The kind is checked after the action, so make_patch and apply_patch can treat anything that
    // is not bspatch or apatch as rbspatch.
    if (line.kind != "bspatch" && line.kind != "rbspatch" && line.kind != "apatch") {
        std::fprintf(stderr, "bpatch: unknown kind %s (bspatch, rbspatch or apatch)\n", line.kind.c_str());
        return exit_usage;
    }
    return std::nullopt;
}

bool make_patch(const command_line& line, std::string& error) {
    if (line.kind == "bspatch")
        return patch_tools::make_bspatch(line.old_path, line.new_path, line.patch_path, error);
    if (line.kind == "apatch")
        return patch_tools::make_apatch(line.old_path, line.new_path, line.patch_path, static_cast<int>(line.level),
                                        error);
    // Only rbspatch takes the view length, and only it reports the stats printed below.
    patch_tools::rbspatch_options options;
    options.view_size = line.view;
    patch_tools::rbspatch_stats stats;
    if (!patch_tools::make_rbspatch(line.old_path, line.new_path, line.patch_path, options, stats, error))
        return false;
    // The byte counts per operation kind go to stderr, so they can be compared with the patch
    // size.
    std::fprintf(stderr, "bpatch: %llu bytes source copies, %llu zeros, %llu literal, %llu in bsdiff blocks\n",
                 static_cast<unsigned long long>(stats.source_copied), static_cast<unsigned long long>(stats.zeros),
                 static_cast<unsigned long long>(stats.literal), static_cast<unsigned long long>(stats.delta));
    return true;
}

// The updater's own appliers, with their error message taken as the reason.
bool apply_patch(const command_line& line, std::string& error) {
    // apatch uses the tool's own applier, which takes the patch path first. The other kinds go
    // through the updater's package functions.
    if (line.kind == "apatch")
        return patch_tools::apply_apatch(line.patch_path, line.old_path, line.new_path, error);
    package::set_error_message_callback([&](const char* text) { error = text; });
    // Answers false to every error call, so a failure ends the apply instead of retrying.
    const package::error_callback no_retry = [](unsigned) { return false; };
    package::patch_result result;
    if (line.kind == "bspatch") {
        result = package::apply_bspatch(line.old_path.c_str(), line.patch_path.c_str(), line.new_path.c_str(), no_retry);
    } else {
        package::progress_data delta, copy;
        // An empty progress callback and fresh progress counters, since the tool reports no
        // progress.
        const package::progress_callback report;
        package::rbspatch_progress progress{delta, copy, report, 1.0f};
        // The view length from the command line is passed on, because a patch made with a view
        // needs a view at least as long to be applied.
        result = package::apply_rbspatch_with_view(progress, line.old_path.c_str(), line.patch_path.c_str(),
                                                   line.new_path.c_str(), no_retry, line.view);
    }
    package::set_error_message_callback(nullptr);
    // Every result other than applied counts as failure, and the reason is whatever the callback
    // stored.
    return result == package::patch_result::applied;
}

}  // namespace

int main(int argc, char** argv) {
    // The argument count stays the same, so argc still fits the replaced argv.
    quelno::platform::program_arguments utf8_arguments(argc, argv);  // the same count, in UTF-8
    argv = utf8_arguments.argv();
    // --help or -h counts only as the first argument and exits 0 with usage on stdout. Anywhere
    // else it falls into the unknown-option path and exits 2.
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        usage(stdout);
        return 0;
    }
    command_line line;
    // A present value is the exit code of a refused command line.
    if (const std::optional<int> refused = parse_command_line(argc, argv, line))
        return *refused;

    // The timing covers only the make or apply step, not the argument parsing.
    const auto started = std::chrono::steady_clock::now();
    std::string error;
    const bool done = line.action == "make" ? make_patch(line, error) : apply_patch(line, error);
    if (!done)
        return fail(error.empty() ? "failed" : error);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr, "bpatch: %s %s done in %.3f s\n", line.action.c_str(), line.kind.c_str(), seconds);
    return 0;
}
