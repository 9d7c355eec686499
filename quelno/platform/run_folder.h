#pragma once
// The run's private temporary folder. The temporary folder a launcher names
// may be shared with other users (/tmp): a file we write there by a fixed
// name could be a link another user planted. So the run works in a folder of
// its own inside it, made with a name no one can guess, readable and
// writable by our user alone, and removed at the end of the run. While the
// run lives it holds a lock on the folder, so that the clean-up of folders
// left by killed runs passes over it.

#include <string>

#include <boost/system/error_code.hpp>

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
    bool create(const std::string& parent, boost::system::error_code& error);
    bool exists() const noexcept { return m_lock >= 0; }
    const std::string& path() const noexcept { return m_path; }
    // Removes the folder and everything in it; links inside are removed, never followed.
    void remove() noexcept;

private:
    std::string m_path;
    int m_lock = -1;
};

// Removes the run folders in parent that runs of our user left when they
// were killed: ours, private, and not locked by a live run. The count removed.
unsigned remove_abandoned_run_folders(const std::string& parent) noexcept;

// Whether path lies inside a run folder of ours (owned by our user, others
// and the group shut out), as written: a path with "." or ".." components
// does not. For recovery, which moves files only where we alone write.
bool is_inside_own_run_folder(const std::string& path) noexcept;

}  // namespace quelno::platform
