/*
 * Builds a whole release: one full package, one delta package per older folder, each package's
 * install script under scripts, a signed strong block and a .torrent per package, and finally
 * release.conf and release.txt. make_release checks names, versions, the output location and every
 * game folder before anything is written. release_writer then makes the output folders and reads
 * the new tree once, and every package goes through write, which records the paths it produces so
 * that discard can take them all back after a failure. prepare must succeed before full_package or
 * delta_package is called. The patch work folder is removed by the destructor on every path out.
 * The report stream belongs to make_release, and every writer step appends to it.
 */
#include "release_maker.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "package/package_format.h"
#include "package_signer.h"
#include "package_writer.h"
#include "patch_choice.h"
#include "quelno/platform/unique_folder.h"
#include "release_script.h"
#include "release_tree.h"
#include "torrent_maker.h"
#include "quelno/utf8_path.h"

namespace brennamor::package_tool {

namespace fs = std::filesystem;

// Accepts 1 to 64 characters, each a letter, digit, '.', '_' or '-'. "." and ".." are refused
// outright, since they would name folders in the package paths. For example, "1.2.0-rc1" passes,
// while "1 2" and "a/b" fail.
bool is_release_word(const std::string& text) {
    if (text.empty() || text.size() > 64 || text == "." || text == "..")
        return false;
    for (const char c : text)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
            return false;
    return true;
}

namespace {

// A file whose mode differs from this value is given give_mode, so the script sets its bits
// explicitly. For example, 0755 differs, so a chmod is emitted for that file.
constexpr unsigned plain_mode = 0644;  // what the installer gives a new file (less the player's umask)

std::string size_text(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%" PRIu64, bytes);
    return text;
}

// Owns the output of one release. It tracks every path written and every folder made so that
// discard can undo them, and keeps a per-release work folder for the patches. It holds references
// to the options and the report, so both must outlive it.
class release_writer {
public:
    release_writer(const release_options& options, std::ostringstream& report)
        : m_options(options), m_report(report), m_files(options.out + "/files"), m_scripts(options.out + "/scripts") {}

    // Missing folders are noted before create_directories runs, so only folders made here are
    // removed on failure. For a missing "rel", the list becomes rel/scripts, rel/files, rel, which
    // is deepest first.
    bool prepare(std::string& error) {
        std::error_code ec;
        // The folders made here go again after a failure, deepest first; those that were there stay.
        for (const std::string& folder : {m_scripts, m_files})
            if (!fs::exists(quelno::utf8_path(folder), ec))
                m_made_folders.push_back(quelno::utf8_path(folder));
        // Walks up from OUT while each level is missing. With only "a" present, "a/b/c" records
        // a/b/c and then a/b, and the walk stops at the first existing folder or at an empty
        // parent.
        for (fs::path at = quelno::utf8_path(m_options.out); !at.empty() && !fs::exists(at, ec); at = at.parent_path())
            m_made_folders.push_back(at);
        // create_directories returns false both on failure and when the folder is already there,
        // so only a set ec counts as an error.
        for (const std::string& folder : {m_files, m_scripts})
            if (!fs::create_directories(quelno::utf8_path(folder), ec) && ec) {
                error = "cannot make " + folder + ": " + ec.message();
                return false;
            }
        // The patches wait here until their package is written; a folder of its own, gone at the end.
        const std::string work = quelno::platform::make_unique_folder(m_options.out + "/.release-work-");
        if (work.empty()) {
            error = "cannot make a work folder in " + m_options.out + ": " + std::strerror(errno);
            return false;
        }
        m_work = work;
        // The new tree is read once and shared by the full package and every delta.
        return read_game_tree(m_options.new_folder, m_new, error);
    }

    ~release_writer() {
        std::error_code ignored;
        if (!m_work.empty())
            fs::remove_all(quelno::utf8_path(m_work), ignored);
    }

    // After a failure: nothing half made stays.
    void discard() {
        std::error_code ignored;
        for (const std::string& path : m_written)
            fs::remove(quelno::utf8_path(path), ignored);
        if (!m_work.empty())
            fs::remove_all(quelno::utf8_path(m_work), ignored);
        m_work.clear();
        // Removed only when empty: anything else put there meanwhile stays.
        for (const fs::path& folder : m_made_folders)
            fs::remove(folder, ignored);
    }

    // OUT/release.conf and the like, taken back by discard() like the packages.
    bool write_text(const std::string& path, const std::string& text, std::string& error) {
        // The path is recorded before the write so that discard removes it even if the write fails
        // halfway.
        m_written.push_back(path);
        std::ofstream out(quelno::utf8_path(path), std::ios::binary);
        if (!(out << text).flush()) {
            error = "cannot write " + path;
            return false;
        }
        return true;
    }

    // Every file of the new tree goes in whole, whatever the target folder holds, with its mode
    // given whenever it is not plain_mode. Folders are made so that empty ones exist too.
    bool full_package(std::string& file_name, std::string& error) {
        release_script script(m_options.folder_room);
        m_report << "\n" << m_options.name << "-" << m_options.version << "-full.bpk: installs "
                 << m_options.new_folder << " onto any folder\n";
        for (const tree_file& file : m_new.files) {
            if (!script.add_whole(file.path, source(file), file.mode, file.mode != plain_mode, error))
                return false;
            // The file it replaces may have had other bits.
            script.set_mode_after(file.path, file.mode);
            m_report << "  whole     " << pad(file.size) << "  " << file.path << "\n";
        }
        for (const std::string& folder : m_new.folders)
            script.make_folder(folder);
        file_name = m_options.name + "-" + m_options.version + "-full.bpk";
        return write(file_name, script, error);
    }

    // The two trees are compared, and only changed and mode-only files become patch jobs.
    // choose_deliveries weighs whole against patch for each job in the work folder, and the script
    // is then built in the order of the difference's steps.
    bool delta_package(const std::string& old_version, const std::string& old_folder, std::string& file_name,
                       std::string& error) {
        game_tree old_tree;
        tree_difference difference;
        if (!read_game_tree(old_folder, old_tree, error) || !compare_trees(old_tree, m_new, difference, error))
            return false;
        file_name = m_options.name + "-" + old_version + "-" + m_options.version + ".bpk";
        m_report << "\n" << file_name << ": " << old_folder << " (" << old_version << ") to " << m_options.new_folder
                 << "; " << difference.unchanged_files << " files unchanged\n";

        std::vector<patch_job> jobs;
        // job_of maps a step index to its job index, with SIZE_MAX for steps that have no job. For
        // steps [added, changed, removed, mode_only], it gives [MAX, 0, MAX, 1], and only the
        // changed and mode_only cases read it.
        std::vector<std::size_t> job_of(difference.steps.size(), SIZE_MAX);
        for (std::size_t i = 0; i < difference.steps.size(); ++i) {
            const tree_step& step = difference.steps[i];
            // A file whose bits alone change travels too (as a patch, it costs
            // next to nothing): only a staged file can bring new bits with it.
            if (step.change != file_change::changed && step.change != file_change::mode_only)
                continue;
            job_of[i] = jobs.size();
            jobs.push_back({old_tree.root + "/" + step.old_file->path, source(*step.new_file), step.old_file->size,
                            step.new_file->size});
        }
        const auto started = std::chrono::steady_clock::now();
        std::vector<file_delivery> deliveries;
        patch_options patching;
        patching.threads = m_options.jobs;
        // A subfolder per old version keeps each delta's patches apart inside the shared work
        // folder.
        const std::string work = m_work + "/" + old_version;
        std::error_code ec;
        fs::create_directories(quelno::utf8_path(work), ec);
        if (!choose_deliveries(jobs, work, patching, deliveries, error))
            return false;
        // The measured time goes into the report only.
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

        release_script script(m_options.folder_room);
        for (std::size_t i = 0; i < difference.steps.size(); ++i) {
            const tree_step& step = difference.steps[i];
            const tree_file* after = step.new_file;
            bool done = true;
            switch (step.change) {
                case file_change::added:
                    done = script.add_whole(after->path, source(*after), after->mode, after->mode != plain_mode, error);
                    m_report << "  added     " << pad(after->size) << "  " << after->path << "\n";
                    break;
                case file_change::changed:
                case file_change::mode_only: {
                    const file_delivery& chosen = deliveries[job_of[i]];
                    // The commit hands the replaced file's bits on, unless that file leaves first.
                    const bool new_bits = step.old_file->mode != after->mode;
                    if (new_bits)
                        script.clear_first(after->path);
                    done = chosen.kind == delivery::whole
                               ? script.add_whole(after->path, source(*after), after->mode, new_bits, error)
                               : script.add_patched(after->path, source(*after), chosen.kind, chosen.patch_path,
                                                    after->mode, new_bits, error);
                    report_change(*step.old_file, *after, chosen, step.change == file_change::mode_only);
                    break;
                }
                case file_change::removed:
                    script.remove(step.old_file->path);
                    m_report << "  removed   " << pad(step.old_file->size) << "  " << step.old_file->path << "\n";
                    break;
            }
            // The script call has already filled error, so the function simply stops here.
            if (!done)
                return false;
        }
        for (const std::string& folder : difference.created_folders) {
            script.make_folder(folder);
            m_report << "  new folder            " << folder << "\n";
        }
        // These lines run after the transaction, and the script removes a folder only when it is
        // empty.
        for (const std::string& folder : difference.removed_folders) {
            script.remove_folder_if_empty(folder);
            m_report << "  folder removed when empty  " << folder << "\n";
        }
        // 96 bytes hold the fixed text plus a 20-digit count and the time.
        char timing[96];
        std::snprintf(timing, sizeof timing, "  %zu changed files weighed in %.1f s\n", jobs.size(), seconds);
        m_report << timing;
        return write(file_name, script, error);
    }

private:
    std::string source(const tree_file& file) const { return m_new.root + "/" + file.path; }

    // Right-aligns a size to 12 columns, so 4096 gets 8 leading spaces. Longer numbers are printed
    // unpadded.
    static std::string pad(std::uint64_t bytes) {
        std::string text = size_text(bytes);
        return std::string(text.size() < 12 ? 12 - text.size() : 0, ' ') + text;
    }

    void report_change(const tree_file& before, const tree_file& after, const file_delivery& chosen,
                       bool mode_only) {
        // This stays empty unless the bits changed, and then holds, for example, ", mode 644 to
        // 755".
        char modes[40] = "";
        if (before.mode != after.mode)
            std::snprintf(modes, sizeof modes, ", mode %03o to %03o", before.mode, after.mode);
        m_report << (mode_only ? "  mode      " : "  changed   ") << pad(after.size) << "  " << after.path << " (was "
                 << before.size << " bytes" << modes << "): " << delivery_name(chosen.kind);
        if (chosen.kind != delivery::whole)
            m_report << " of " << chosen.patch_size << " bytes";
        m_report << "; about " << chosen.packed_estimate << " bytes packed; weighed";
        for (const considered_delivery& option : chosen.considered)
            m_report << " " << delivery_name(option.kind) << " " << option.packed_estimate;
        m_report << "\n";
    }

    // The script's name is the package name minus ".bpk" plus ".bsc", so "G-1-2.bpk" gives
    // scripts/G-1-2.bsc. The script is written first because it is the package's first entry,
    // under install_script_name.
    bool write(const std::string& file_name, const release_script& script, std::string& error) {
        const std::string script_path = m_scripts + "/" + file_name.substr(0, file_name.size() - 4) + ".bsc";
        {
            std::ofstream out(quelno::utf8_path(script_path), std::ios::binary);
            if (!(out << script.text()).flush()) {
                error = "cannot write " + script_path;
                return false;
            }
        }
        std::vector<package_entry> entries{{package::install_script_name, script_path}};
        entries.insert(entries.end(), script.entries().begin(), script.entries().end());
        const std::string package = m_files + "/" + file_name;
        // The script, the package and the .torrent are all registered before any of them is
        // written, so a failure in any of the three steps leaves nothing behind after discard.
        m_written.insert(m_written.end(), {script_path, package, package + ".torrent"});
        make_options options;  // independent segments, compressed on --jobs cores
        options.key_path = m_options.key;
        options.jobs = m_options.jobs;
        std::vector<std::string> seeds;
        // No separator is added, so a base ending in "/files/" gives ".../files/G-1-2.bpk".
        if (!m_options.web_seed_base.empty())
            seeds.push_back(m_options.web_seed_base + file_name);
        if (!write_package(package, entries, options, error) ||
            !write_strong_block(package, m_options.key, m_options.version, error) ||
            !make_torrent(package, m_options.trackers, seeds, error))
            return false;
        std::error_code ec;
        m_report << "  package " << file_name << ": " << fs::file_size(quelno::utf8_path(package), ec) << " bytes, "
                 << entries.size() - 1 << " files and the install script\n";
        return true;
    }

    const release_options& m_options;
    std::ostringstream& m_report;
    std::string m_files, m_work, m_scripts;
    game_tree m_new;
    std::vector<std::string> m_written;
    std::vector<fs::path> m_made_folders;
};

}  // namespace

// Refuses bad names, repeated or self-naming old versions, an output folder inside a folder being
// read, and unusable game folders, all before any file is made. After a later failure, discard
// undoes what was written.
bool make_release(const release_options& options, std::string& error) {
    if (!is_release_word(options.name) || !is_release_word(options.version)) {
        error = "the game's name and the release version may hold letters, digits, '.', '_' and '-' only";
        return false;
    }
    // insert reports false for a version already seen, so a repeated --old is refused.
    std::set<std::string> versions;
    for (const auto& [version, folder] : options.old_folders)
        if (!is_release_word(version) || version == options.version || !versions.insert(version).second) {
            error = "--old " + version + ": a version (letters, digits, '.', '_', '-'), once, not the release's own";
            return false;
        }
    // The packages must not land in a folder the release reads.
    std::error_code ec;
    // After canonicalising, if every component of a read folder matches the start of OUT, then OUT
    // lies inside or equals that folder. For example, /g/new against /g/new/rel is refused, while
    // /g/new against /g/rel is not.
    const fs::path out = fs::weakly_canonical(quelno::utf8_path(options.out), ec);
    std::vector<std::string> read_folders{options.new_folder};
    for (const auto& [version, folder] : options.old_folders)
        read_folders.push_back(folder);
    for (const std::string& folder : read_folders) {
        const fs::path read = fs::weakly_canonical(quelno::utf8_path(folder), ec);
        const auto [at_end, rest] = std::mismatch(read.begin(), read.end(), out.begin(), out.end());
        if (at_end == read.end()) {
            error = "--out " + options.out + " is inside " + folder + ", which the release reads";
            return false;
        }
    }
    // A folder the release cannot be made from is refused before the long work of compressing.
    for (const std::string& folder : read_folders)
        if (!check_game_folder(folder, error))
            return false;
    std::ostringstream report;
    report << "Release " << options.version << " of " << options.name << " from " << options.new_folder << "\n";
    std::ostringstream conf;
    conf << "latest_version=" << options.version << "\nmaintenance=no\n";
    {
        // This scope ends the writer before returning, so its destructor removes the work folder
        // on success as well.
        release_writer writer(options, report);
        std::string full;
        if (!writer.prepare(error) || !writer.full_package(full, error)) {
            writer.discard();
            return false;
        }
        // Paths are relative to OUT: the plain http and torrent keys name the full package, and
        // the keys carrying a version name that version's delta.
        conf << "http=files/" << full << "\ntorrent=files/" << full << ".torrent\n";
        for (const auto& [version, folder] : options.old_folders) {
            std::string delta;
            if (!writer.delta_package(version, folder, delta, error)) {
                writer.discard();
                return false;
            }
            conf << "http." << version << "=files/" << delta << "\ntorrent." << version << "=files/" << delta
                 << ".torrent\n";
        }
        // These two files are written only after every package has succeeded, so release.conf
        // never names a package that failed.
        if (!writer.write_text(options.out + "/release.conf", conf.str(), error) ||
            !writer.write_text(options.out + "/release.txt", report.str(), error)) {
            writer.discard();
            return false;
        }
    }
    return true;
}

}  // namespace brennamor::package_tool
