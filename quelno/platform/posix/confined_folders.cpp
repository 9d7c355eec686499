#include "quelno/platform/confined_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string_view>
#include <utility>

#include "quelno/platform/posix/confined_paths.h"
#include "quelno/platform/posix/ownership.h"
#include "quelno/platform/posix/transaction_journal.h"

namespace quelno::platform {

namespace {

using boost::system::error_code;

error_code system_error(int value) noexcept { return {value, boost::system::system_category()}; }
error_code last_error() noexcept { return system_error(errno); }

// Links met while resolving one path, as the kernel's own limit.
constexpr int max_links = 40;

struct confined_root {
    int id = 0;
    std::string path;  // lexically whole: absolute, no "." or ".." or empty names
    int folder = -1;   // opened when it was confined, or -1
};

std::mutex roots_lock;
std::vector<confined_root> roots;
int next_root_id = 1;

// The names of a path, "" and "." left out and ".." taken back; false when
// ".." climbs above the path's start. Absolute paths start at "/".
bool lexical_names(std::string_view path, std::vector<std::string>& names) {
    names.clear();
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view name = path.substr(start, end - start);
        if (name == "..") {
            if (names.empty())
                return false;
            names.pop_back();
        } else if (!name.empty() && name != ".") {
            names.emplace_back(name);
        }
        start = end + 1;
    }
    return true;
}

std::string joined(const std::vector<std::string>& names) {
    std::string path;
    for (const std::string& name : names)
        path += "/" + name;
    return path.empty() ? "/" : path;
}

// A link that no one but us (or root) can have made or pointed elsewhere:
// ours or root's, in a folder of ours or root's that others may not change,
// or may change only as the sticky bit allows (never another's entries).
bool is_trusted_link(int folder, const struct stat& link) noexcept {
    struct stat holder {};
    return ownership::ours_or_roots(link) && ::fstat(folder, &holder) == 0 && ownership::ours_or_roots(holder) &&
           ownership::entries_fixed_by_owner(holder, true);
}

bool read_link(int folder, const std::string& name, std::string& target) {
    char buffer[4096];
    const ssize_t length = ::readlinkat(folder, name.c_str(), buffer, sizeof buffer);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof buffer)
        return false;
    target.assign(buffer, static_cast<std::size_t>(length));
    return true;
}

int open_folder(int at, const char* name, int extra_flags) noexcept {
    return ::openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC | extra_flags);
}

// Walks names (the last at the front of the stack's bottom: pending is in
// reverse order) from current. Stops before the last name, which it leaves
// in last, after following it while it is a trusted link when follow_last.
bool walk(file_handle& current, std::vector<std::string>& pending, bool follow_last, std::string& last,
          error_code& error) {
    int links = 0;
    last = ".";
    while (!pending.empty()) {
        std::string name = std::move(pending.back());
        pending.pop_back();
        if (name.empty() || name == ".")
            continue;
        const bool is_last = pending.empty();
        if (name == "..") {
            // Only a trusted link's target says "..": the folder it means is the real parent.
            file_handle parent(open_folder(current.get(), "..", 0));
            if (!parent.is_open()) {
                error = last_error();
                return false;
            }
            current = std::move(parent);
            continue;
        }
        if (is_last && !follow_last) {
            last = std::move(name);
            return true;
        }
        struct stat info {};
        if (::fstatat(current.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (is_last && errno == ENOENT) {
                last = std::move(name);
                return true;  // the caller's open says what a missing file means
            }
            error = last_error();
            return false;
        }
        if (S_ISLNK(info.st_mode)) {
            if (!is_trusted_link(current.get(), info)) {
                error = confinement_error::untrusted_link;
                return false;
            }
            std::string target;
            if (++links > max_links || !read_link(current.get(), name, target)) {
                error = system_error(ELOOP);
                return false;
            }
            if (!target.empty() && target[0] == '/') {
                current.reset(open_folder(AT_FDCWD, "/", 0));
                if (!current.is_open()) {
                    error = last_error();
                    return false;
                }
            }
            // The target's names take the link's place, first name on top.
            std::vector<std::string> names;
            for (std::size_t start = 0; start <= target.size();) {
                std::size_t end = target.find('/', start);
                if (end == std::string::npos)
                    end = target.size();
                names.push_back(target.substr(start, end - start));
                start = end + 1;
            }
            pending.insert(pending.end(), names.rbegin(), names.rend());
            continue;
        }
        if (is_last) {
            last = std::move(name);
            return true;
        }
        // O_NOFOLLOW: a link put there since the look above is refused, not followed.
        file_handle next(open_folder(current.get(), name.c_str(), O_NOFOLLOW));
        if (!next.is_open()) {
            error = errno == ELOOP ? error_code(confinement_error::untrusted_link) : last_error();
            return false;
        }
        current = std::move(next);
    }
    return true;
}

// Starts the walk of path below the confined folder it lies in: false (and
// no error) when it lies in none.
bool confined_start(const std::string& path, file_handle& start, std::vector<std::string>& pending,
                    error_code& error) {
    std::vector<std::string> names;
    if (!lexical_names(journal::absolute(path), names))
        return false;
    const std::string whole = joined(names);
    std::lock_guard<std::mutex> guard(roots_lock);
    const confined_root* best = nullptr;
    for (const confined_root& root : roots)
        if (whole.size() > root.path.size() + 1 && whole.compare(0, root.path.size(), root.path) == 0 &&
            (whole[root.path.size()] == '/' || root.path == "/") && (best == nullptr || root.path.size() > best->path.size()))
            best = &root;
    if (best == nullptr)
        return false;
    start.reset(best->folder >= 0 ? ::fcntl(best->folder, F_DUPFD_CLOEXEC, 0) : open_folder(AT_FDCWD, best->path.c_str(), 0));
    if (!start.is_open()) {
        error = last_error();
        return true;
    }
    std::vector<std::string> below;
    lexical_names(std::string_view(whole).substr(best->path.size()), below);
    pending.assign(below.rbegin(), below.rend());
    return true;
}

}  // namespace

bool reach_folder_of(const std::string& path, error_code& error) noexcept {
    confined::parent_folder parent;
    return confined::open_parent(path, parent, error);
}

confinement::confinement(const std::vector<std::string>& folders) {
    std::lock_guard<std::mutex> guard(roots_lock);
    for (const std::string& folder : folders) {
        std::vector<std::string> names;
        if (folder.empty() || !lexical_names(journal::absolute(folder), names))
            continue;
        confined_root root;
        root.id = next_root_id++;
        root.path = joined(names);
        root.folder = open_folder(AT_FDCWD, root.path.c_str(), 0);
        m_entries.push_back(root.id);
        roots.push_back(std::move(root));
    }
}

confinement::~confinement() {
    std::lock_guard<std::mutex> guard(roots_lock);
    for (const int id : m_entries)
        for (auto root = roots.begin(); root != roots.end(); ++root)
            if (root->id == id) {
                if (root->folder >= 0)
                    ::close(root->folder);
                roots.erase(root);
                break;
            }
}

namespace confined {

bool open_parent(const std::string& path, parent_folder& parent, error_code& error) noexcept {
    std::vector<std::string> pending;
    file_handle current;
    error.clear();
    if (confined_start(path, current, pending, error)) {
        if (error)
            return false;
        if (!walk(current, pending, false, parent.name, error))
            return false;
        parent.folder = std::move(current);
        return true;
    }
    const std::string folder = journal::folder_of(path);
    parent.folder.reset(open_folder(AT_FDCWD, folder.c_str(), 0));
    if (!parent.folder.is_open()) {
        error = last_error();
        return false;
    }
    const std::size_t slash = path.find_last_of('/');
    parent.name = slash == std::string::npos ? path : path.substr(slash + 1);
    return true;
}

int open_path(const std::string& path, int flags, mode_t mode, error_code& error) noexcept {
    std::vector<std::string> pending;
    file_handle current;
    error.clear();
    if (!confined_start(path, current, pending, error)) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd < 0)
            error = last_error();
        return fd;
    }
    std::string last;
    if (error || !walk(current, pending, true, last, error))
        return -1;
    const int fd = ::openat(current.get(), last.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0)
        error = errno == ELOOP ? error_code(confinement_error::untrusted_link) : last_error();
    return fd;
}

bool status_at(const parent_folder& parent, struct stat& info, error_code& error) noexcept {
    if (::fstatat(parent.folder.get(), parent.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        error = last_error();
        return false;
    }
    return true;
}

bool rename(const std::string& from, const std::string& to, error_code& error) noexcept {
    parent_folder source, target;
    if (!open_parent(from, source, error) || !open_parent(to, target, error))
        return false;
    if (::renameat(source.folder.get(), source.name.c_str(), target.folder.get(), target.name.c_str()) != 0) {
        error = last_error();
        return false;
    }
    return true;
}

}  // namespace confined

}  // namespace quelno::platform
