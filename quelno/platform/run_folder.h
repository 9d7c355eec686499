#pragma once
// The run's private temporary folder. The temporary folder a launcher names
// may be shared with other users (/tmp): a file we write there by a fixed
// name could be a link another user planted. So the run works in a folder of
// its own inside it, made with a name no one can guess, readable and
// writable by our user alone, and removed at the end of the run. While the
// run lives it holds a lock on the folder, so that the clean-up of folders
// left by killed runs passes over it.
//
// The temporary folder itself must be one that no other user can rearrange
// (see open_trusted_folder): its owner, or anyone who may write it without
// the sticky bit, could rename the run folder and put a link of theirs in its
// place, and every path the run builds on it would lead where they chose.
//
// A run folder is made without its owner's write bit and gets it only once
// its run holds the lock: that bit is what tells the clean-up that a folder
// without a lock was left by a run that ended, and not made a moment ago by
// a run that has yet to lock it.

#include <chrono>
#include <string>

#include <boost/system/error_code.hpp>

#include "quelno/platform/trusted_files.h"

namespace quelno::platform {

// Run folders are named this and six random characters.
inline constexpr const char* run_folder_prefix = "brennamor-run-";

class run_folder {
public:
    run_folder() noexcept = default;
    // The folder goes with its contents.
    ~run_folder();
    run_folder(const run_folder&) = delete;
    run_folder& operator=(const run_folder&) = delete;

    // Makes the folder inside parent (whose missing folders are made first).
    // A parent that cannot be trusted is refused: false with EACCES, and
    // refusal (when given) saying why.
    bool create(const std::string& parent, boost::system::error_code& error, trust_verdict* refusal = nullptr);
    bool exists() const noexcept { return m_lock >= 0; }
    const std::string& path() const noexcept { return m_path; }
    // Removes the folder and everything in it; links inside are removed, never followed.
    void remove() noexcept;

private:
    std::string m_path;
    int m_lock = -1;
};

// How long a run folder may stay without the write bit, which its run gives
// it right after locking it: one older was left by a run killed in between.
inline constexpr std::chrono::seconds unlocked_birth_limit{60};

// Removes the run folders in parent that runs of our user left when they
// were killed: ours, private, not locked by a live run, and either past
// their birth (the write bit given) or older than birth_limit. Nothing in a
// parent that cannot be trusted. The count removed.
unsigned remove_abandoned_run_folders(const std::string& parent,
                                      std::chrono::seconds birth_limit = unlocked_birth_limit) noexcept;

// Whether path lies inside a run folder of ours (owned by our user, others
// and the group shut out), as written: a path with "." or ".." components
// does not. For recovery, which moves files only where we alone write.
bool is_inside_own_run_folder(const std::string& path) noexcept;

// Whether path lies inside a folder named as a run folder that is no longer
// there at all (its run removed it before dying, or TEMP was emptied by a
// restart). Recovery moves nothing there: the folder could be made again by
// anyone who may write TEMP.
bool is_inside_vanished_run_folder(const std::string& path) noexcept;

}  // namespace quelno::platform
