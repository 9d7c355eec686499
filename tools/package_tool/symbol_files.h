#pragma once
// Finding the unstripped binary (or its .debug file) of a build id among the
// publisher's symbol folders, and naming code offsets with it.

#include <elfutils/libdwfl.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quelno/debug/source_frames.h"

namespace bpk {

// The GNU build id of an ELF file in hex; empty when it has none or is no ELF file.
std::string file_build_id(const std::string& path);

// One ELF file opened for lookups at offsets in its own address layout.
class symbol_file {
public:
    explicit symbol_file(const std::string& path);
    ~symbol_file();
    symbol_file(const symbol_file&) = delete;
    symbol_file& operator=(const symbol_file&) = delete;

    bool usable() const { return m_module != nullptr; }
    // Outermost first, inlined frames included; empty when the file names nothing there.
    std::vector<quelno::debug::source_frame> frames_at(std::uint64_t offset) const;

private:
    Dwfl_Callbacks m_callbacks{};
    char* m_debuginfo_path = nullptr;
    Dwfl* m_dwfl = nullptr;
    Dwfl_Module* m_module = nullptr;
};

// A frame as the symbolizer prints it: "function file:line", " (inlined)" after
// an inlined one; "function" alone without line information.
std::string frame_text(const quelno::debug::source_frame& frame);

// The folders given with --symbols: DIR/xx/rest.debug (and DIR/.build-id/xx/rest.debug)
// as debuginfod and eu-unstrip lay them out, else any ELF file below DIR with that build id.
class symbol_store {
public:
    explicit symbol_store(std::vector<std::string> folders) : m_folders(std::move(folders)) {}

    // The file for build_id; empty when none is found.
    std::string find(const std::string& build_id);
    // The opened file for build_id, kept for later lookups; null when none is found.
    const symbol_file* open(const std::string& build_id);

private:
    std::vector<std::string> m_folders;
    std::map<std::string, std::string> m_scanned;  // build id -> path, of plain files
    bool m_scan_done = false;
    std::map<std::string, std::unique_ptr<symbol_file>> m_open;
};

}  // namespace bpk
