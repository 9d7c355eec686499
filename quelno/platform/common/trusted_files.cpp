/*
 * Turns a trust verdict into a sentence for a message, giving the owner's user id or the mode in
 * octal where the refusal depends on them.
 */
#include "quelno/platform/trusted_files.h"

#include <cstdio>

namespace quelno::platform {

std::string describe(const trust_verdict& verdict) {
    char mode[16];
    // Keeps the permission, set-id and sticky bits as four octal digits: mode 0100777 prints as
    // 0777.
    std::snprintf(mode, sizeof mode, "%04o", verdict.mode & 07777u);
    const std::string owner = std::to_string(verdict.owner);
    switch (verdict.refusal) {
    case trust_refusal::none:
        return "nothing wrong";
    case trust_refusal::folder_of_another_user:
        return "the folder belongs to user " + owner + ", neither this user nor root";
    case trust_refusal::folder_open_to_others:
        return std::string("group or others may write the folder") +
               ((verdict.mode & 01000u) != 0 ? "" : " and it is not sticky") + " (mode " + mode + ")";
    case trust_refusal::not_a_regular_file:
        return "the file is a link or not a regular file";
    case trust_refusal::file_of_another_user:
        return "the file belongs to user " + owner + ", neither this user nor root";
    case trust_refusal::file_open_to_others:
        return std::string("group or others may write the file (mode ") + mode + ")";
    }
    // Reached only for a refusal value that none of the cases above names.
    return "it cannot be trusted";
}

}  // namespace quelno::platform
