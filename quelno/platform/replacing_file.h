#pragma once
// A result file written under a temporary name beside its target and renamed
// over the target only once it is whole. Until then the target is untouched,
// so it may be the very file the result is made from, and a failure (or a
// kill) leaves it as it was. The temporary is always a new file: it is never
// written through a link, and a link at the target's name is replaced, not
// followed. Below a confined folder (confined_folders.h) the target's folder
// is reached by that rule.

#include <memory>
#include <string>

#include <boost/system/error_code.hpp>

#include "quelno/platform/file_handle.h"

namespace quelno::platform {

// Permission bits a new file gets: read and write for its owner, read for
// the others, less the process's umask.
inline constexpr int default_file_mode = -1;
// The permission bits of the file the result replaces, or default_file_mode's
// when it replaces none.
inline constexpr int replaced_file_mode = -2;

// How a result takes its target's place.
struct replacing_options {
    // Only a regular file (or nothing) is replaced: a link at the target's
    // name fails the open with ELOOP instead of being replaced, anything
    // else (a folder, a FIFO) with EINVAL.
    bool only_over_a_file = false;
    // Skips the syncs of the data and of the folder: for results that many
    // small files make, where a kill (not a power loss) is what must leave
    // the old file or the new one.
    bool without_sync = false;
};

class replacing_file {
public:
    replacing_file() noexcept = default;
    // A file not committed is removed.
    ~replacing_file();
    replacing_file(const replacing_file&) = delete;
    replacing_file& operator=(const replacing_file&) = delete;

    // Creates the temporary beside target. mode: the permission bits (of
    // 0777) the result gets exactly, default_file_mode or replaced_file_mode.
    bool open(const std::string& target, int mode, boost::system::error_code& error,
              const replacing_options& options = {});
    bool is_open() const noexcept { return m_file >= 0; }
    int descriptor() const noexcept { return m_file; }
    const std::string& temporary_path() const noexcept { return m_temporary; }

    // Syncs and closes the data, renames the
    // temporary over the target and syncs the folder. The temporary goes on failure.
    bool commit(boost::system::error_code& error);
    // Closes and removes the temporary; the target stays as it was.
    void discard() noexcept;

private:
    void finish() noexcept;

    std::string m_target;
    std::string m_temporary;
    std::shared_ptr<const file_handle> m_folder;  // where the target lies, on systems that hold it open
    std::string m_name;     // the target's name in it
    std::string m_temporary_name;
    replacing_options m_options;
    int m_file = -1;
    bool m_pending = false;  // a temporary name exists that commit or discard must take away
    bool m_unnamed = false;  // the file has no name yet (made with O_TMPFILE)
    bool m_replaces = false; // something was at the target's name when the file was opened
};

// Temporaries are named after their target with this and six characters.
inline constexpr const char* partial_file_marker = ".partial-";

// Removes the temporaries below folder (links not followed) that writers of
// our user left when they were killed: named as above, regular files of
// ours, not locked by a live writer (a writer holds its temporary locked
// from before it has a name, where the file system can make files unnamed).
// The count removed. (Not on Windows yet.)
unsigned remove_abandoned_partial_files(const std::string& folder) noexcept;

// The permission bits (of 0777) of the file at path, following links; -1 when
// it cannot be read.
int permission_bits(const std::string& path) noexcept;
int permission_bits(int descriptor) noexcept;

}  // namespace quelno::platform
