#pragma once
// Folders whose insides other users may be able to change: a game folder that
// a group may write (a shared install, a family computer), and the run's own
// temporary folder. A link planted inside such a folder (data -> /etc) would
// carry a write, a rename or a read of the updater, which may run with more
// rights than the planter, to a place of the planter's choosing.
//
// While a confinement lives, this layer reaches every path below one of its
// folders from the folder itself, one name at a time, and never through a
// link that another user could have made or changed: a link is followed only
// when it belongs to our user or root and lies in a folder that no other user
// may write (a player who moved a game's data to another disk and linked it
// back keeps a working game). Any other link fails the operation with
// confinement_error::untrusted_link. Paths outside the folders are used as
// the system resolves them, as before.
//
// Backends: POSIX walks with openat and O_NOFOLLOW. The Windows backend does
// not walk yet: there every path is resolved as the system resolves it.

#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

namespace quelno::platform {

enum class confinement_error { untrusted_link = 1 };

const boost::system::error_category& confinement_category() noexcept;

inline boost::system::error_code make_error_code(confinement_error value) noexcept {
    return {static_cast<int>(value), confinement_category()};
}

// Failures that trying again cannot mend: a link where a file must be, a
// link that is not followed, something that is no regular file.
bool is_refusal(const boost::system::error_code& error) noexcept;

// Whether the folder that holds path is reached under the rule above: for a
// step that another program takes by the path (the external patch tool),
// looked at before it starts.
bool reach_folder_of(const std::string& path, boost::system::error_code& error) noexcept;

class confinement {
public:
    // Confines the folders given (empty ones are skipped) until destroyed. A
    // folder is opened now when it is there, so that a folder renamed later
    // is still the one confined; one made later is opened by its path.
    explicit confinement(const std::vector<std::string>& folders);
    ~confinement();
    confinement(const confinement&) = delete;
    confinement& operator=(const confinement&) = delete;

private:
    std::vector<int> m_entries;
};

}  // namespace quelno::platform

template <>
struct boost::system::is_error_code_enum<quelno::platform::confinement_error> : std::true_type {};
