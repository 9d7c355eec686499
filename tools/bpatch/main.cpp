// bpatch: makes and applies the patches of the install script's `patch`
// command. See usage().

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apatch_format.h"
#include "bspatch_maker.h"
#include "package/package_report.h"
#include "package/patch_kinds.h"
#include "rbspatch_maker.h"

namespace {

using namespace brennamor;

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

int fail(const std::string& message) {
    std::fprintf(stderr, "bpatch: %s\n", message.c_str());
    return exit_failure;
}

bool parse_number(const char* text, unsigned long long& value) {
    char* end = nullptr;
    value = std::strtoull(text, &end, 10);
    return *text != '\0' && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        usage(stdout);
        return 0;
    }
    std::vector<std::string> positional;
    unsigned long long view = package::rbspatch_view_size, level = patch_tools::apatch_default_level;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--view" || option == "--level") {
            unsigned long long& into = option == "--view" ? view : level;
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
    if (positional.size() != 5 || (positional[0] != "make" && positional[0] != "apply")) {
        usage(stderr);
        return exit_usage;
    }
    const std::string& kind = positional[1];
    const std::string& old_path = positional[2];
    const std::string& new_path = positional[3];
    const std::string& patch_path = positional[4];
    if (kind != "bspatch" && kind != "rbspatch" && kind != "apatch") {
        std::fprintf(stderr, "bpatch: unknown kind %s (bspatch, rbspatch or apatch)\n", kind.c_str());
        return exit_usage;
    }

    const auto started = std::chrono::steady_clock::now();
    std::string error;
    bool done = false;
    if (positional[0] == "make") {
        if (kind == "bspatch") {
            done = patch_tools::make_bspatch(old_path, new_path, patch_path, error);
        } else if (kind == "rbspatch") {
            patch_tools::rbspatch_options options;
            options.view_size = view;
            patch_tools::rbspatch_stats stats;
            done = patch_tools::make_rbspatch(old_path, new_path, patch_path, options, stats, error);
            if (done)
                std::fprintf(stderr,
                             "bpatch: %llu bytes source copies, %llu zeros, %llu literal, %llu in bsdiff blocks\n",
                             static_cast<unsigned long long>(stats.source_copied),
                             static_cast<unsigned long long>(stats.zeros),
                             static_cast<unsigned long long>(stats.literal),
                             static_cast<unsigned long long>(stats.delta));
        } else {
            done = patch_tools::make_apatch(old_path, new_path, patch_path, static_cast<int>(level), error);
        }
    } else {
        if (kind == "apatch") {
            done = patch_tools::apply_apatch(patch_path, old_path, new_path, error);
        } else {
            package::set_error_message_callback([&](const char* text) { error = text; });
            const package::error_callback no_retry = [](unsigned) { return false; };
            if (kind == "bspatch") {
                done = package::apply_bspatch(old_path.c_str(), patch_path.c_str(), new_path.c_str(), no_retry);
            } else {
                package::progress_data delta, copy;
                const package::progress_callback report;
                package::rbspatch_progress progress{delta, copy, report, 1.0f};
                done = package::apply_rbspatch_with_view(progress, old_path.c_str(), patch_path.c_str(),
                                                         new_path.c_str(), no_retry, view);
            }
            package::set_error_message_callback(nullptr);
        }
    }
    if (!done)
        return fail(error.empty() ? "failed" : error);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr, "bpatch: %s %s done in %.3f s\n", positional[0].c_str(), kind.c_str(), seconds);
    return 0;
}
