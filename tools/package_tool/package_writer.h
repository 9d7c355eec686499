#pragma once
// Writes ".bpk" packages: the install script first, then the files in the
// order the script extracts them, as one stored or LZMA2 stream; ".exe" and
// ".dll" files pass the x86 branch filter first. The LZMA2 stream is made of
// independent segments that readers may decode side by side, or is solid.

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
    std::uint64_t segment_size = std::uint64_t{32} << 20;  // input bytes a segment; 0: one solid stream
    unsigned jobs = 0;                // threads compressing segments; 0: one a processor
};

bool write_package(const std::string& output, const std::vector<package_entry>& entries, const make_options& options,
                   std::string& error);

}  // namespace brennamor::package_tool
