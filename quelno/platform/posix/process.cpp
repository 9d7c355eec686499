/*
 * Answers questions about running processes from Linux's /proc: whether a tracer is attached to
 * us, the path of our executable, and how many processes run a program with a given file name. It
 * also gives the path of our own image and sets SIGPIPE to be ignored. The functions share no
 * state.
 */
#include "quelno/platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quelno::platform {

bool debugger_attached() noexcept {
    // Plain reads into a stack buffer: this is asked on the crash path, where
    // the heap (and so stdio) may be damaged.
    const int status = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (status < 0)
        return false;
    char text[4096];
    std::size_t used = 0;
    for (;;) {
        // At most sizeof text - 1 bytes are read, so one byte is always left for the terminator
        // written after the loop.
        const ssize_t got = ::read(status, text + used, sizeof text - 1 - used);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        used += static_cast<std::size_t>(got);
        // A full buffer ends the reading; a TracerPid line that lies past the first 4095 bytes is
        // then not found.
        if (used == sizeof text - 1)
            break;
    }
    ::close(status);
    text[used] = '\0';
    const char* tracer = std::strstr(text, "\nTracerPid:");
    // 11 is the length of "\nTracerPid:", and strtol skips the tab after it: "TracerPid:\t1234"
    // gives true, "TracerPid:\t0" false.
    return tracer != nullptr && std::strtol(tracer + 11, nullptr, 10) != 0;
}

std::string executable_path() {
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    // Empty when the link cannot be read; readlink writes no terminator, so the string is built
    // from length.
    if (length <= 0)
        return {};
    return std::string(path, static_cast<std::size_t>(length));
}

int count_processes_named(const char* name) noexcept {
    DIR* proc = ::opendir("/proc");
    // -1, not 0, when /proc cannot be listed.
    if (proc == nullptr)
        return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(proc)) {
        // Only entries that start with a digit are process ids.
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        char link[300];
        std::snprintf(link, sizeof link, "/proc/%s/exe", entry->d_name);
        char target[4096];
        // Processes whose entry we may not read do not count.
        const ssize_t length = ::readlink(link, target, sizeof target - 1);
        if (length <= 0)
            continue;
        target[length] = '\0';
        // A replaced executable reads "path (deleted)"; it is still that program.
        static const char deleted[] = " (deleted)";
        const std::size_t deleted_length = sizeof deleted - 1;
        std::size_t target_length = static_cast<std::size_t>(length);
        // For example, "/usr/bin/tool (deleted)" is 23 bytes long and is cut after 13, leaving
        // "/usr/bin/tool".
        if (target_length > deleted_length && std::strcmp(target + target_length - deleted_length, deleted) == 0)
            target[target_length - deleted_length] = '\0';
        const char* slash = std::strrchr(target, '/');
        const char* file_name = slash != nullptr ? slash + 1 : target;
        // Only the part after the last slash is compared, so the same name in different folders
        // counts each time.
        if (std::strcmp(file_name, name) == 0)
            ++count;
    }
    ::closedir(proc);
    return count;
}

const char* running_image() noexcept { return "/proc/self/exe"; }

void ignore_broken_pipe_signal() noexcept { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace quelno::platform
