#pragma once
// Files and folders the updater acts on as its own user, which may be root,
// while other users of the machine may be hostile: a script whose commands it
// runs, a folder it makes its working folder in. One of them can be relied on
// only when no one but our user (or root, who can do anything anyway) can
// change it, or replace it in its folder. Every check is made on the open
// descriptor, so that what was checked is what is used: a name swapped after
// the check changes nothing.
//
// The path leading to the folder is taken as given: a folder further up that
// another user may write is not looked at.

#include <string>

#include <boost/system/error_code.hpp>

#include "quelno/platform/file_handle.h"

namespace quelno::platform {

enum class trust_refusal {
    none,
    folder_of_another_user,  // the folder belongs to a user who is neither ours nor root
    folder_open_to_others,   // group or others may add, remove or rename its entries
    not_a_regular_file,      // a link, a folder, a device: not a file as it lies in its folder
    file_of_another_user,
    file_open_to_others,     // group or others may write it
};

// Why something was refused, with what was seen of it.
struct trust_verdict {
    trust_refusal refusal = trust_refusal::none;
    unsigned owner = 0;  // user id of what was refused
    unsigned mode = 0;   // its permission bits, 07777

    bool trusted() const noexcept { return refusal == trust_refusal::none; }
};

// A clause for a message: "the folder belongs to user 65534, neither this user
// nor root", "group or others may write the file (mode 0664)"...
std::string describe(const trust_verdict& verdict);

// Opens the folder at path (links in the path followed) for making entries in
// with the *at calls of this layer, when only our user or root can change its
// entries: it is ours or root's, and group and others may not write it unless
// it is sticky (then each user may rename or remove only their own entries, as
// in /tmp). Not open when refused (verdict says why, error clear) or when it
// cannot be opened (error says why: ENOTDIR for what is no folder).
file_handle open_trusted_folder(const std::string& path, trust_verdict& verdict,
                                boost::system::error_code& error) noexcept;

// Opens the file at path for reading when it can be relied on: its folder is
// ours or root's and no one else may write it (sticky or not: a file that
// decides what we run has no business in a shared folder), and the file,
// opened inside that folder without following a link, is a regular file of
// ours or root's that no one else may write. Not open when refused (verdict
// says why, error clear) or when it cannot be opened (error says why).
// Windows keeps no such owners and bits: there the file must only be a
// regular file, not a link.
file_handle open_trusted_file(const std::string& path, trust_verdict& verdict,
                              boost::system::error_code& error) noexcept;

}  // namespace quelno::platform
