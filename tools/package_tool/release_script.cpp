/*
 * Builds the text of an install script from whole files, patched files, removals and folder and
 * mode changes, and lists the package entries that script extracts. Each add call checks the path,
 * reads the source's size and CRC, and appends lines that extract (and possibly patch) the new
 * file into {tmp}/nN, followed by an assert of its size and CRC. text() then emits those lines,
 * chmod for staged files, mkdir, one transaction that moves cleared files out, staged files in and
 * removed files out, a commit, chmod inside the game folder, and finally rmdir. Each N is
 * m_staged's size at the time of the add, so a file's extract, patch, assert and move lines all
 * agree.
 */
#include "release_script.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>

#include "file_checksum.h"
#include "package/script_text.h"
#include "release_names.h"

namespace brennamor::package_tool {

namespace {

constexpr const char* transaction = "release";

// For example, line("assert", {"\"x\"", "5", "a1"}) gives `assert( "x", 5, a1 )` followed by CRLF.
std::string line(const std::string& command, const std::vector<std::string>& arguments) {
    std::string text = command + "( ";
    for (std::size_t i = 0; i < arguments.size(); ++i)
        text += (i != 0 ? ", " : "") + arguments[i];
    return text + " )\r\n";
}

std::string in_game(const std::string& path) { return "{app}/" + literal_for_expansion(path); }

// A double-quoted shell word naming path below the folder reference.
std::string shell_path(const char* folder, const std::string& path) {
    return std::string("\"") + folder + "/" + literal_for_expansion(shell_word_text(path)) + "\"";
}

// An extension that keeps a whole file out of the x86 filter when it is too
// large for the filter's one buffer.
bool needs_unfiltered_name(const std::string& path, std::uint64_t size) {
    const auto ends_with = [&](const char* tail) {
        const std::string t(tail);
        return path.size() >= t.size() && path.compare(path.size() - t.size(), t.size(), t) == 0;
    };
    return size > UINT32_MAX && (ends_with(".exe") || ends_with(".dll"));
}

}  // namespace

// A name too long for the extract line falls back to prefix plus the entry count. That count is
// the index the new entry will take, so no two fallbacks with the same prefix collide.
std::string release_script::package_name(const std::string& prefix, const std::string& path) const {
    // Names as the publisher knows them where they fit the extract line's limit.
    const std::string name = prefix + path;
    if (name.size() <= package::script::max_path_length)
        return name;
    return prefix + std::to_string(m_entries.size());
}

bool release_script::checked_source(const std::string& path, const std::string& source, std::uint64_t& size,
                                    std::uint32_t& crc, std::string& error) const {
    if (!check_release_path(path, m_folder_room, error))
        return false;
    if (!file_size_and_crc(source, size, crc)) {
        error = "cannot read " + source;
        return false;
    }
    // An assert line carries the size in decimal, so sizes are capped at 15 digits.
    constexpr std::uint64_t largest_assert = 999999999999999;  // 15 decimal digits
    if (size > largest_assert) {
        error = source + " is larger than an install script can check (" + std::to_string(largest_assert) + " bytes)";
        return false;
    }
    return true;
}

void release_script::stage(const std::string& path, std::uint64_t size, std::uint32_t crc, unsigned mode,
                           bool give_mode, const std::string& lines_before_assert) {
    // The number is taken before the push below, so N is this file's own index.
    const std::string stage_path = "{tmp}/n" + std::to_string(m_staged.size());
    char crc_text[16];
    // The CRC is written as lowercase hex with no prefix.
    std::snprintf(crc_text, sizeof crc_text, "%x", crc);
    m_extract_lines += lines_before_assert;
    m_extract_lines += line("assert", {quoted_argument(stage_path), std::to_string(size), crc_text});
    if (give_mode)
        m_modes_staged.push_back({"n" + std::to_string(m_staged.size()), mode});
    m_staged.push_back({path, stage_path});
}

bool release_script::add_whole(const std::string& path, const std::string& source, unsigned mode, bool give_mode,
                               std::string& error) {
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    if (!checked_source(path, source, size, crc, error))
        return false;
    std::string name = package_name("new/", path);
    if (needs_unfiltered_name(name, size))
        name += ".whole";
    // This gives the same path that stage builds, because m_staged has not grown yet.
    const std::string stage_path = "{tmp}/n" + std::to_string(m_staged.size());
    stage(path, size, crc, mode, give_mode, line("extract", {quoted_argument(name), quoted_argument(stage_path)}));
    m_entries.push_back({name, source});
    return true;
}

bool release_script::add_patched(const std::string& path, const std::string& source, delivery kind,
                                 const std::string& patch, unsigned mode, bool give_mode, std::string& error) {
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    if (!checked_source(path, source, size, crc, error))
        return false;
    const std::string name = package_name("patch/", path + "." + delivery_name(kind));
    // The patch stage pN and the result nN share one number, which keeps them paired in {tmp}.
    const std::string number = std::to_string(m_staged.size());
    const std::string patch_stage = "{tmp}/p" + number;
    std::vector<std::string> arguments = {quoted_argument(script_kind_name(kind)), quoted_argument(in_game(path)),
                                          quoted_argument(patch_stage), quoted_argument("{tmp}/n" + number)};
    if (kind == delivery::rbspatch)
        arguments.push_back("0.5");  // the share of its work in bsdiff blocks, for progress only
    stage(path, size, crc, mode, give_mode,
          line("extract", {quoted_argument(name), quoted_argument(patch_stage)}) + line("patch", arguments));
    // The package entry holds the patch file, not the new file itself.
    m_entries.push_back({name, patch});
    return true;
}

void release_script::remove(const std::string& path) { m_removed.push_back(path); }

// Packs words into as few cmd lines as fit the budget, with 64 bytes kept in reserve. Each word
// costs 1 plus the larger of its expanded size and its quoted size. A word that alone exceeds the
// budget still gets a line of its own, because flushing needs a non-empty command.
void release_script::commands(std::string& out, const std::string& head, const std::vector<std::string>& words,
                              const std::string& tail) const {
    // Each word names one folder reference; its value may take folder_room bytes. Both
    // the script's line and the expanded command have the interpreter's limit.
    const std::size_t budget = package::script::max_text_length - 64;
    std::string command;
    std::size_t expanded = 0;
    const auto flush = [&] {
        if (!command.empty())
            out += line("cmd", {quoted_argument(head + command + tail)});
        command.clear();
        expanded = 0;
    };
    for (const std::string& word : words) {
        // The larger of the word once {app} is expanded and the word as the script line writes it.
        const std::size_t cost = 1 + std::max(word.size() + m_folder_room, quoted_argument(word).size());
        if (!command.empty() && head.size() + tail.size() + expanded + cost > budget)
            flush();
        command += " " + word;
        expanded += cost;
    }
    flush();
}

void release_script::mode_commands(std::string& out, const std::vector<mode_change>& changes,
                                   const char* folder) const {
    // The map groups paths by mode, giving one chmod run per mode in ascending order. For example,
    // 0755 becomes "chmod 755".
    std::map<unsigned, std::vector<std::string>> by_mode;
    for (const mode_change& change : changes)
        by_mode[change.mode].push_back(shell_path(folder, change.path));
    for (const auto& [mode, words] : by_mode) {
        char head[16];
        std::snprintf(head, sizeof head, "chmod %03o", mode);
        commands(out, head, words, "");
    }
}

std::string release_script::text() const {
    std::string out = m_extract_lines;
    mode_commands(out, m_modes_staged, "{tmp}");
    std::vector<std::string> folders;
    for (const std::string& folder : m_made_folders)
        folders.push_back(shell_path("{app}", folder));
    commands(out, "mkdir -p", folders, "");
    // The transaction is written only when something is staged or removed. Cleared files go out to
    // {tmp}/cI first, so each new file lands on an empty spot, and removed files are moved to
    // {tmp}/rI rather than deleted.
    if (!m_staged.empty() || !m_removed.empty()) {
        out += line("start_transaction", {quoted_argument(transaction)});
        for (std::size_t i = 0; i < m_cleared.size(); ++i)
            out += line("move_transacted", {quoted_argument(transaction), quoted_argument(in_game(m_cleared[i])),
                                            quoted_argument("{tmp}/c" + std::to_string(i))});
        for (const staged& file : m_staged)
            out += line("move_transacted",
                        {quoted_argument(transaction), quoted_argument(file.stage), quoted_argument(in_game(file.path))});
        for (std::size_t i = 0; i < m_removed.size(); ++i)
            out += line("move_transacted", {quoted_argument(transaction), quoted_argument(in_game(m_removed[i])),
                                            quoted_argument("{tmp}/r" + std::to_string(i))});
        out += line("commit_transaction", {quoted_argument(transaction)});
    }
    // These bits apply to the game files in place after the commit.
    mode_commands(out, m_modes_after, "{app}");
    folders.clear();
    for (const std::string& folder : m_removed_folders)
        folders.push_back(shell_path("{app}", folder));
    // Deepest first; a folder that still holds something (the player's own files) stays.
    commands(out, "rmdir", folders, " 2>/dev/null; true");
    return out;
}

}  // namespace brennamor::package_tool
