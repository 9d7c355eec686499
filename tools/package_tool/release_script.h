#pragma once
// The install script of a release package and the files it extracts, built
// step by step. Every file arrives in the run's private folder ({tmp}) under a
// numbered name (whole, or patched from the installed file), is asserted by
// size and CRC there, and then one transaction moves all of them into the game
// folder ({app}) and moves the files the release drops out of it into {tmp}
// (so that a rollback brings them back). Folders are made before the
// transaction and emptied ones removed after it; permission bits are set on
// the staged files before the transaction, and where a file's bits must change
// the installed file leaves in the same transaction before its successor
// arrives (or, when what is installed is not known, bits are set after it).

#include <cstdint>
#include <string>
#include <vector>

#include "package_writer.h"
#include "patch_choice.h"

namespace brennamor::package_tool {

class release_script {
public:
    // folder_room: the longest game folder path the commands must leave room for.
    explicit release_script(std::size_t folder_room) : m_folder_room(folder_room) {}

    // path: relative to the game folder. source: the new file on this machine.
    // mode: its permission bits; give_mode: set them on the staged file.
    bool add_whole(const std::string& path, const std::string& source, unsigned mode, bool give_mode,
                   std::string& error);
    // A patch of the installed file at path; source is the new file (for the assert).
    bool add_patched(const std::string& path, const std::string& source, delivery kind, const std::string& patch,
                     unsigned mode, bool give_mode, std::string& error);
    void remove(const std::string& path);
    // The installed file at path leaves first in the transaction, so that the
    // file staged for it keeps its own bits (the commit hands a replaced file's
    // bits on): how a file's permission bits change with the transaction.
    void clear_first(const std::string& path) { m_cleared.push_back(path); }
    void make_folder(const std::string& path) { m_made_folders.push_back(path); }
    void remove_folder_if_empty(const std::string& path) { m_removed_folders.push_back(path); }
    // After the commit: path (in the game folder) gets these bits.
    void set_mode_after(const std::string& path, unsigned mode) { m_modes_after.push_back({path, mode}); }

    // The script (CR LF lines) and the package's files after it, in extraction order.
    std::string text() const;
    const std::vector<package_entry>& entries() const { return m_entries; }

private:
    struct mode_change {
        std::string path;
        unsigned mode;
    };
    struct staged {
        std::string path, stage;
    };
    // Whether path can stand in the script; the new file's size and CRC.
    bool checked_source(const std::string& path, const std::string& source, std::uint64_t& size, std::uint32_t& crc,
                        std::string& error) const;
    // The lines that bring the file to {tmp}/nN, and its assert.
    void stage(const std::string& path, std::uint64_t size, std::uint32_t crc, unsigned mode, bool give_mode,
               const std::string& lines_before_assert);
    std::string package_name(const std::string& prefix, const std::string& path) const;
    // Shell commands over many paths, cut so that every command stays within the
    // interpreter's limit once {app} is expanded.
    void commands(std::string& out, const std::string& head, const std::vector<std::string>& words,
                  const std::string& tail) const;
    void mode_commands(std::string& out, const std::vector<mode_change>& changes, const char* folder) const;

    std::size_t m_folder_room;
    std::string m_extract_lines;
    std::vector<package_entry> m_entries;
    std::vector<staged> m_staged;
    std::vector<std::string> m_removed, m_cleared;
    std::vector<std::string> m_made_folders, m_removed_folders;
    std::vector<mode_change> m_modes_staged, m_modes_after;
};

}  // namespace brennamor::package_tool
