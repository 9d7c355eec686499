/*
 * Opens a folder or a file only after judging who owns it and who may write to it. open_folder
 * opens and fstats a folder and applies the folder rule. open_trusted_file opens the target's
 * folder that way, then opens the name relative to that descriptor without following links, and
 * checks type, owner and write bits on the opened file itself, so the checks and later reads
 * concern the same object. A refusal is reported in verdict with the owner and mode seen, a system
 * failure in error; in both cases the returned handle is not open.
 */
#include "quelno/platform/trusted_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "quelno/platform/posix/ownership.h"

namespace quelno::platform {

namespace {

using boost::system::error_code;

error_code last_error() noexcept { return {errno, boost::system::system_category()}; }

trust_verdict seen(trust_refusal refusal, const struct stat& info) noexcept {
    // Keeps the uid and the mode's low twelve bits: permissions plus setuid, setgid and sticky.
    return {refusal, static_cast<unsigned>(info.st_uid), static_cast<unsigned>(info.st_mode & 07777)};
}

// The folder rule; a sticky folder passes when sticky_allowed, since there no
// one else can rename or remove what we make in it.
trust_verdict judge_folder(const struct stat& info, bool sticky_allowed) noexcept {
    if (!ownership::ours_or_roots(info))
        return seen(trust_refusal::folder_of_another_user, info);
    if (!ownership::entries_fixed_by_owner(info, sticky_allowed))
        return seen(trust_refusal::folder_open_to_others, info);
    return {};
}

// The folder opened and judged; not open when refused or failed.
file_handle open_folder(const std::string& path, bool sticky_allowed, trust_verdict& verdict,
                        error_code& error) noexcept {
    // Both outputs are reset so the caller sees only this call's refusal or error.
    verdict = {};
    error.clear();
    file_handle folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.is_open()) {
        error = last_error();
        return {};
    }
    struct stat info {};
    if (::fstat(folder.get(), &info) != 0) {
        error = last_error();
        return {};
    }
    // The judgment uses fstat on the open descriptor, so it concerns the very folder that is
    // returned.
    verdict = judge_folder(info, sticky_allowed);
    if (!verdict.trusted())
        return {};
    return folder;
}

}  // namespace

file_handle open_trusted_folder(const std::string& path, trust_verdict& verdict, error_code& error) noexcept {
    // A folder opened for itself may be sticky, since what we make in it stays ours.
    return open_folder(path, true, verdict, error);
}

file_handle open_trusted_file(const std::string& path, trust_verdict& verdict, error_code& error) noexcept {
    verdict = {};
    error.clear();
    const std::size_t slash = path.rfind('/');
    // For example, "a/b" gives folder "a" and name "b", "/b" gives "/" and "b", and "b" gives "."
    // and "b"; a trailing slash leaves an empty name.
    const std::string folder_path = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) {
        error = error_code(EISDIR, boost::system::system_category());
        return {};
    }
    // Here a sticky folder is refused, because the rule for sticky folders covers only what we
    // make in them.
    const file_handle folder = open_folder(folder_path, false, verdict, error);
    if (!folder.is_open())
        return {};
    // O_NOFOLLOW: a link in the name is refused, not followed; O_NONBLOCK: a
    // FIFO planted there does not hold the open up.
    file_handle file(::openat(folder.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!file.is_open()) {
        // Under O_NOFOLLOW, ELOOP means the name is a link; it becomes a refusal carrying the
        // link's own owner and mode, not an error.
        if (errno == ELOOP) {
            struct stat link {};
            if (::fstatat(folder.get(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0) {
                verdict = seen(trust_refusal::not_a_regular_file, link);
                return {};
            }
        }
        error = last_error();
        return {};
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        error = last_error();
        return {};
    }
    if (!S_ISREG(info.st_mode))
        verdict = seen(trust_refusal::not_a_regular_file, info);
    else if (!ownership::ours_or_roots(info))
        verdict = seen(trust_refusal::file_of_another_user, info);
    else if (ownership::writable_by_others(info))
        verdict = seen(trust_refusal::file_open_to_others, info);
    // The nonblocking flag was needed only so that opening a FIFO would not wait; it is cleared
    // only once the file has passed every check.
    if (!verdict.trusted())
        return {};
    // Reads block again, as any file's do.
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        error = last_error();
        return {};
    }
    return file;
}

}  // namespace quelno::platform
