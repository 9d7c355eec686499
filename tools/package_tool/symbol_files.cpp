/*
 * Reads GNU build ids from ELF files, finds the ELF file with a given build id among symbol
 * folders, and opens it with libdwfl to name code offsets. symbol_store::find first tries the
 * xx/rest.debug layouts in each folder, confirming each candidate by reading its own build id.
 * Only then, and at most once per store, does it walk every folder and index each ELF file it
 * meets by build id. symbol_store::open caches one symbol_file per build id, a null one included,
 * and each symbol_file owns a Dwfl session from its constructor to its destructor.
 */
#include "symbol_files.h"

#include <elfutils/libdwelf.h>
#include <fcntl.h>
#include <gelf.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "quelno/debug/module_position.h"

namespace bpk {

namespace fs = std::filesystem;

std::string file_build_id(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    // libelf makes elf_begin fail until a version has been set, so it is set before every open.
    elf_version(EV_CURRENT);
    std::string id;
    if (Elf* elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr)) {
        const void* bits = nullptr;
        // elf_kind turns away archives and non-ELF files; a length of zero (no note) or below zero
        // (an error) both leave id empty.
        const ssize_t length = elf_kind(elf) == ELF_K_ELF ? dwelf_elf_gnu_build_id(elf, &bits) : -1;
        if (length > 0) {
            // Two hex digits per byte plus the terminator: a 20-byte id becomes 40 characters.
            char hex[2 * quelno::debug::max_build_id_bytes + 1];
            quelno::debug::hex_text(static_cast<const unsigned char*>(bits), static_cast<std::size_t>(length), hex,
                                    sizeof hex);
            id = hex;
        }
        elf_end(elf);
    }
    ::close(fd);
    return id;
}

symbol_file::symbol_file(const std::string& path) {
    // libdwfl keeps a pointer to m_callbacks for the whole session, which is why it is a member
    // and the class cannot be copied.
    m_callbacks.find_debuginfo = dwfl_standard_find_debuginfo;
    m_callbacks.section_address = dwfl_offline_section_address;
    m_callbacks.debuginfo_path = &m_debuginfo_path;
    m_dwfl = dwfl_begin(&m_callbacks);
    // On failure m_module stays null, so usable() is false and frames_at returns nothing.
    if (m_dwfl == nullptr)
        return;
    // Placed at 0: addresses in the module are the file's own, which is what an offset is.
    m_module = dwfl_report_elf(m_dwfl, fs::path(path).filename().c_str(), path.c_str(), -1, 0, false);
    // Closes the reporting phase that dwfl_report_elf belongs to; lookups in the module come after
    // it.
    dwfl_report_end(m_dwfl, nullptr, nullptr);
}

symbol_file::~symbol_file() {
    if (m_dwfl != nullptr)
        dwfl_end(m_dwfl);
}

std::vector<quelno::debug::source_frame> symbol_file::frames_at(std::uint64_t offset) const {
    if (m_module == nullptr)
        return {};
    return quelno::debug::source_frames_at(m_module, offset);
}

std::string frame_text(const quelno::debug::source_frame& frame) {
    std::string text = frame.function.empty() ? "?" : frame.function;
    if (!frame.file.empty())
        text += " " + frame.file + ":" + std::to_string(frame.line);
    if (frame.inlined)
        text += " (inlined)";
    return text;
}

// An id splits after its first two characters: "abcdef12" becomes "ab/cdef12.debug", so anything
// shorter than three characters cannot name a file.
std::string symbol_store::find(const std::string& build_id) {
    if (build_id.size() < 3)
        return {};
    const std::string relative = build_id.substr(0, 2) + "/" + build_id.substr(2) + ".debug";
    for (const std::string& folder : m_folders)
        for (const fs::path& candidate : {fs::path(folder) / relative, fs::path(folder) / ".build-id" / relative}) {
            std::error_code ec;
            if (fs::is_regular_file(candidate, ec) && file_build_id(candidate.string()) == build_id)
                return candidate.string();
        }
    // The flag is set before the walk, so a walk that finds nothing is not repeated and files
    // added later go unseen. emplace keeps the first path met for a duplicate id, and an error
    // stops only that folder's walk.
    if (!m_scan_done) {
        m_scan_done = true;
        for (const std::string& folder : m_folders) {
            std::error_code ec;
            for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
                 !ec && it != end; it.increment(ec)) {
                if (!it->is_regular_file(ec))
                    continue;
                const std::string id = file_build_id(it->path().string());
                if (!id.empty())
                    m_scanned.emplace(id, it->path().string());
            }
        }
    }
    const auto found = m_scanned.find(build_id);
    return found != m_scanned.end() ? found->second : std::string();
}

const symbol_file* symbol_store::open(const std::string& build_id) {
    const auto known = m_open.find(build_id);
    if (known != m_open.end())
        return known->second.get();
    const std::string path = find(build_id);
    std::unique_ptr<symbol_file> file;
    if (!path.empty()) {
        file = std::make_unique<symbol_file>(path);
        if (!file->usable())
            file.reset();
    }
    // A null result is stored too, so an id that was not found is searched only once. The pointer
    // stays valid as long as the store, because the map owns the file.
    return (m_open[build_id] = std::move(file)).get();
}

}  // namespace bpk
