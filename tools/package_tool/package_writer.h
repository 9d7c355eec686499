#pragma once
// Writes ".bpk" packages: the install script first, then the files in the
// order the script extracts them, as one stored or LZMA2 stream; ".exe" and
// ".dll" files pass the x86 branch filter first.

#include <cstdint>
#include <string>
#include <vector>

namespace brennamor::package_tool {

struct package_entry {
    std::string name;         // as the install script names it
    std::string source_path;  // where its bytes are on disk
};

struct make_options {
    bool compressed = true;
    unsigned preset = 6;              // xz's presets 0 to 9
    bool extreme = false;             // xz's "e" presets
    std::uint32_t dictionary_size = 0;  // 0: the preset's; at most the reader's 512 MiB
    std::string key_path;             // sign when set (PEM RSA private key)
};

bool write_package(const std::string& output, const std::vector<package_entry>& entries, const make_options& options,
                   std::string& error);

}  // namespace brennamor::package_tool
