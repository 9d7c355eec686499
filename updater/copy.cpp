// The copy action and the file copy it retries.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "quelno/debug/crash_reporter.h"
#include "quelno/platform/fd_io.h"
#include "quelno/platform/process.h"
#include "updater/log.h"
#include "updater/self_copy.h"
#include "updater/updater.h"

namespace brennamor_updater {

namespace {

constexpr std::chrono::milliseconds copy_retry_wait{100};

class descriptor {
public:
    explicit descriptor(int fd) noexcept : m_fd(fd) {}
    ~descriptor() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    int get() const noexcept { return m_fd; }
    bool valid() const noexcept { return m_fd >= 0; }

private:
    int m_fd;
};

bool same_file_information(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_mode == b.st_mode && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// One attempt: the source's bytes, mode and times into a new file beside the
// destination, renamed over it. errno tells why not.
bool copy_once(const std::string& source, const std::string& destination) {
    const descriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat source_information {};
    if (!in.valid() || ::fstat(in.get(), &source_information) != 0)
        return false;
    std::string temporary = destination + ".XXXXXX";
    const descriptor out(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!out.valid())
        return false;
    char buffer[65536];
    bool done = true;
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 || (got > 0 && !quelno::platform::write_fully(out.get(), buffer, static_cast<std::size_t>(got))))
            done = false;
        if (got <= 0)
            break;
    }
    const struct timespec times[2] = {source_information.st_atim, source_information.st_mtim};
    done = done && ::fchmod(out.get(), source_information.st_mode & 07777) == 0 && ::futimens(out.get(), times) == 0 &&
           ::fsync(out.get()) == 0 && ::rename(temporary.c_str(), destination.c_str()) == 0;
    if (!done) {
        const int error = errno;
        ::unlink(temporary.c_str());
        errno = error;
    }
    return done;
}

}  // namespace

bool copy_folders(const std::string& executable_path, std::string& source, std::string& temporary) {
    std::string rest = executable_path;
    for (int cut = 1; cut <= 4; ++cut) {
        const std::size_t slash = rest.rfind('/');
        if (slash == std::string::npos)
            return false;
        rest.resize(slash);
        if (cut == 1)
            source = rest;
    }
    temporary = rest + "/temp";
    return true;
}

bool apatch_exists(const std::string& folder) {
    const descriptor file(::open((folder + "/apatch").c_str(), O_RDONLY | O_CLOEXEC));
    struct stat information {};
    return file.valid() && ::fstat(file.get(), &information) == 0 && S_ISREG(information.st_mode);
}

bool copy_file(const std::string& source_folder, const std::string& destination_folder, const char* name) {
    const std::string source = source_folder + name;
    const std::string destination = destination_folder + name;
    {
        const descriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
        if (!in.valid())
            return false;
        const descriptor out(::open(destination.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat source_information {};
        struct stat destination_information {};
        if (out.valid() && ::fstat(in.get(), &source_information) == 0 &&
            ::fstat(out.get(), &destination_information) == 0 &&
            same_file_information(source_information, destination_information))
            return true;
    }
    for (unsigned attempt = 1; attempt <= copy_attempts; ++attempt) {
        if (copy_once(source, destination))
            return true;
        UPDATER_LOG_WARNING("copy_file: attempt %u of %u to write %s failed: %s", attempt, copy_attempts,
                            destination.c_str(), std::strerror(errno));
        if (attempt < copy_attempts)
            std::this_thread::sleep_for(copy_retry_wait);
    }
    return false;
}

bool updater::copy() {
    UPDATER_LOG_INFO("copy");
    const auto fail = [this](const char* text) {
        UPDATER_LOG_ERROR("%s", text);
        set_state(state_failed);
        return false;
    };
    const std::string own_path = quelno::platform::executable_path();
    if (own_path.empty())
        return fail("copy:: error reading /proc/self/exe");
    std::string source;
    std::string temporary;
    if (!copy_folders(own_path, source, temporary))
        return fail("copy:: counter != 4");

    static const std::string crash_reporter = std::string("/") + quelno::debug::crash_reporter_library_name;
    const char* const files[] = {"/brennamor_launcher", "/brennamor_updater", crash_reporter.c_str(), "/apatch"};
    const std::size_t count = apatch_exists(source) ? 4 : 3;
    for (std::size_t i = 0; i < count; ++i) {
        if (!copy_file(source, temporary, files[i])) {
            const std::string text = std::string("copy:: !copy_file( ... ") + (files[i] + 1);
            return fail(text.c_str());
        }
    }
    set_state(state_copied);
    return true;
}

}  // namespace brennamor_updater
