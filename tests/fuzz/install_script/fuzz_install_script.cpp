// Runs arbitrary text as an install script. A stub package offers, in order,
// a small file for every name the script's extract lines give (the way a
// package made for that script would), then the rest of the script runs.
// Shell commands do not run (a stub answers them from the command's text) and
// every path must lie inside a sandbox folder, so the fuzzer's scripts touch
// nothing else.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "package/folder_table.h"
#include "package/package_installer.h"
#include "package/script_text.h"

namespace {

using namespace brennamor::package;

// Made once and removed at exit; never destroyed, so the exit handler can still use it.
const std::string& sandbox() {
    static const std::string* folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "fuzz-install-script-XXXXXX").string();
        const char* made = ::mkdtemp(pattern.data());
        auto* path = new std::string(made != nullptr ? made : "/nonexistent-sandbox");
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(sandbox(), ignored);
        });
        return path;
    }();
    return *folder;
}

bool inside_sandbox(const char* path) {
    const std::string& root = sandbox();
    if (std::strncmp(path, root.c_str(), root.size()) != 0 || path[root.size()] != '/')
        return false;
    return std::strstr(path, "/..") == nullptr;
}

int stub_command(const char* command) { return static_cast<int>(std::strlen(command) % 3 == 0); }

// The NAMEs of the script's extract lines, in order.
std::vector<std::string> extracted_names(std::string_view script) {
    std::vector<std::string> names;
    std::size_t cursor = 0;
    while (cursor < script.size() && names.size() < 64) {
        const std::string_view line = script::next_line(script, cursor);
        std::string name;
        script::argument_reader in(line, "extract");
        if (script::is_command(line, "extract") && in.quoted(name, script::max_path_length))
            names.push_back(name);
    }
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& root = sandbox();
    std::error_code ignored;
    std::filesystem::remove_all(root + "/app", ignored);
    std::filesystem::remove_all(root + "/tmp", ignored);
    std::filesystem::create_directories(root + "/app/sub", ignored);
    std::filesystem::create_directories(root + "/tmp", ignored);

    const folder_table folders({root + "/app", root + "/tmp", root + "/menu", root + "/desk", root + "/docs",
                                root + "/uninstall", "fuzzer"},
                               root + "/updater");
    const progress_callback progress = [](const progress_data&) { return true; };
    const error_callback never_retry = [](unsigned) { return false; };
    package_installer installer(&folders, &progress);
    installer.set_system({stub_command, inside_sandbox});

    const std::string_view script(reinterpret_cast<const char*>(data), size);
    const decompress_callback receive = installer.get_decompress_callback("install_package.bsc", size, never_retry);
    if (!receive || receive(data, static_cast<unsigned>(size), true, never_retry) != size)
        return 0;
    static const char contents[] = "file contents";
    for (const std::string& name : extracted_names(script)) {
        const decompress_callback file = installer.get_decompress_callback(name.c_str(), sizeof contents, never_retry);
        if (!file)
            return 0;  // the reader stops the run here
        file(contents, sizeof contents, true, never_retry);
    }
    installer.finish_script(never_retry);
    return 0;
}
