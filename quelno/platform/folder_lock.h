#pragma once
// A lock that one process at a time may hold on a folder, through a file of
// that name in it: for work that must not run twice on the same folder (two
// updaters of one game downloading into, or seeding from, its downloads
// folder), while the same work on other folders goes on side by side. The
// lock goes when its holder closes it or ends, killed or not.

#include <string>

#include <boost/system/error_code.hpp>

#include "quelno/platform/file_handle.h"

namespace quelno::platform {

// The lock file's name in the folder.
inline constexpr const char* folder_lock_name = ".brennamor_updater.lock";

class folder_lock {
public:
    enum class outcome { taken, held_elsewhere, failed };

    // Takes the folder's lock without waiting: held_elsewhere when another
    // process holds it; failed (error says why) when the lock file cannot be
    // made or opened, or is not a regular file (a link is never followed).
    outcome try_take(const std::string& folder, boost::system::error_code& error) noexcept;
    bool held() const noexcept { return m_file.is_open(); }
    void release() noexcept { m_file.reset(); }

private:
    file_handle m_file;
};

}  // namespace quelno::platform
