/*
 * Implements the symbolize command. It reads one report path and any number of --symbols folders,
 * turns a report folder into the file inside it, and reads that file whole up to a size limit. The
 * bytes then choose the path: a minidump is parsed and its stacks printed, and anything else is
 * rewritten as report text. Both paths print to standard output through one symbol_store, so a
 * module that recurs is opened only once. The return value is the exit status: 0, 1 for failure, 2
 * for wrong usage.
 */
#include "symbolize_command.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "minidump_reader.h"
#include "minidump_stack.h"
#include "report_symbolizer.h"
#include "symbol_files.h"

namespace bpk {

namespace {

namespace fs = std::filesystem;

constexpr int exit_failure = 1;
constexpr int exit_usage = 2;
// Reports are a few megabytes; anything far larger is not one.
constexpr std::uintmax_t max_report_bytes = std::uintmax_t{1} << 30;

// Writes the message with the bpk prefix and hands back the exit code, so callers can write return
// fail(...).
int fail(const std::string& text, int code = exit_failure) {
    std::fprintf(stderr, "bpk: %s\n", text.c_str());
    return code;
}

// In a report folder: its report.txt, else the log copy, else the dump.
std::string report_in_folder(const fs::path& folder) {
    // report.txt wins. Otherwise the first .log and the first .dmp in the directory iterator's
    // order are used; an unreadable folder yields an empty string, which the caller reports.
    if (fs::is_regular_file(folder / "report.txt"))
        return (folder / "report.txt").string();
    std::string log;
    std::string dump;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string extension = entry.path().extension().string();
        if (extension == ".log" && log.empty())
            log = entry.path().string();
        if (extension == ".dmp" && dump.empty())
            dump = entry.path().string();
    }
    return !log.empty() ? log : dump;
}

bool read_report(const std::string& path, std::string& bytes, std::string& error) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    // A size that cannot be read and a size over the limit each get their own message.
    if (ec || size > max_report_bytes) {
        error = ec ? "cannot read " + path : path + " is too large for a crash report";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A stream that failed to open is neither good nor at its end, so it is reported as
    // unreadable.
    if (!in.good() && !in.eof()) {
        error = "cannot read " + path;
        return false;
    }
    return true;
}

}  // namespace

int command_symbolize(int argc, char** argv) {
    std::vector<std::string> folders;
    std::string report;
    // argv[0] is the program and argv[1] is "symbolize", so arguments start at index 2; --symbols
    // may repeat.
    for (int i = 2; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--symbols") {
            if (i + 1 >= argc)
                return fail("--symbols needs a folder", exit_usage);
            folders.emplace_back(argv[++i]);
            if (!fs::is_directory(folders.back()))
                return fail("no symbol folder " + folders.back());
        } else if (argument.rfind("--", 0) == 0 || !report.empty()) {
            return fail("symbolize takes REPORT [--symbols DIR]... (unexpected " + argument + ")", exit_usage);
        } else {
            report = argument;
        }
    }
    if (report.empty())
        return fail("symbolize needs REPORT", exit_usage);
    if (fs::is_directory(report)) {
        const std::string inside = report_in_folder(report);
        if (inside.empty())
            return fail(report + " holds no report.txt, log copy or dump");
        report = inside;
    }
    std::string bytes;
    std::string error;
    if (!read_report(report, bytes, error))
        return fail(error);

    symbol_store symbols(folders);
    if (looks_like_minidump(bytes)) {
        minidump dump;
        if (!read_minidump(bytes, dump, error))
            return fail(report + ": damaged minidump: " + error);
        print_minidump_stacks(dump, symbols, std::cout);
    } else {
        std::istringstream in(bytes);
        symbolize_report_text(in, std::cout, symbols);
    }
    // Flushed before the check, so a failed buffered write still shows in the exit status.
    std::cout.flush();
    return std::cout.good() ? 0 : fail("cannot write the output");
}

}  // namespace bpk
