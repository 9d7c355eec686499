#pragma once
// What the install-safety tests share: another user of the machine (nobody)
// acting through setpriv while the updater runs as root, the look of a file
// as it lies (owner, bits), and patches and checks for test scripts.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "package/crc.h"
#include "tests/support/commands.h"
#include "tests/support/process.h"
#include "tests/support/temp_folder.h"

namespace install_safety_support {

inline constexpr uid_t other_uid = 65534;  // nobody
inline constexpr const char* setpriv = "/usr/bin/setpriv";

inline unsigned mode_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777u : 0u;
}

inline uid_t owner_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// The process has ended (a zombie has: only its parent's wait is missing).
inline bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0)
        return errno == ESRCH;
    const std::string stat = test_support::read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Why another user cannot be played here, or "" when they can.
inline std::string other_user_unavailable() {
    if (::geteuid() != 0)
        return "needs root, to act as another user";
    if (::access(setpriv, X_OK) != 0)
        return std::string("needs ") + setpriv;
    return {};
}

// Runs a shell command as the other user; its exit code.
inline int as_other_user(const std::string& command, const std::vector<std::string>& arguments = {}) {
    std::vector<std::string> line = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
                                     command, "sh"};
    line.insert(line.end(), arguments.begin(), arguments.end());
    return test_support::run_process(line);
}

// A patch of this maker's kind (bspatch, rbspatch, apatch) from old to new,
// made by bpatch in a work folder below root.
inline std::string make_patch(const test_support::temp_folder& root, const std::string& bpatch,
                              const std::string& kind, const std::string& old_contents,
                              const std::string& new_contents) {
    const std::string work = root.make_folder("patch-work");
    root.make_file("patch-work/old", old_contents);
    root.make_file("patch-work/new", new_contents);
    std::filesystem::remove(work + "/patch");
    EXPECT_EQ(test_support::run_process({bpatch, "make", kind, work + "/old", work + "/new", work + "/patch"}), 0)
        << kind;
    return test_support::read_file(work + "/patch");
}

// The script's check of a file: assert( "PATH", SIZE, CRC ).
inline std::string assert_line(const std::string& path, const std::string& contents) {
    char crc[16];
    std::snprintf(crc, sizeof crc, "%x", brennamor::package::package_crc(contents.data(), contents.size()));
    return "assert( \"" + path + "\", " + std::to_string(contents.size()) + ", " + crc + " )\r\n";
}

}  // namespace install_safety_support
