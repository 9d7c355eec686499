#include "quelno/platform/confined_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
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

using confined::shared_folder;

struct confined_root {
    int id = 0;
    std::string path;       // lexically whole: absolute, no "." or ".." or empty names
    shared_folder folder;   // opened when it was confined, or empty
};

// Folders reached below the confined ones lately, by their whole path: an
// installation writes many files into each folder, and walking there again
// for each would cost several calls a file. A folder once reached under the
// rule stays the folder it was (a descriptor does not follow a later rename),
// so reusing it is as safe as the first walk. Emptied when a confinement ends.
struct cached_folder {
    std::string path;
    shared_folder folder;
};
constexpr std::size_t folder_cache_size = 128;

std::mutex roots_lock;
std::vector<confined_root> roots;
std::vector<cached_folder> folder_cache;  // the last used last
int next_root_id = 1;

shared_folder share(int fd) { return fd >= 0 ? std::make_shared<const file_handle>(fd) : shared_folder(); }

// The names of a path as written, between its slashes.
std::vector<std::string> split_names(std::string_view path) {
    std::vector<std::string> names;
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        names.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

// The names of a path, "" and "." left out and ".." taken back; false when
// ".." climbs above the path's start. Absolute paths start at "/".
bool lexical_names(std::string_view path, std::vector<std::string>& names) {
    names.clear();
    for (std::string& name : split_names(path)) {
        if (name == "..") {
            if (names.empty())
                return false;
            names.pop_back();
        } else if (!name.empty() && name != ".") {
            names.push_back(std::move(name));
        }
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

// Walks names from current; pending holds them in reverse order, the next
// name at its back. Stops before the last name, which it leaves in last,
// after following it while it is a trusted link when follow_last.
bool walk(shared_folder& current, std::vector<std::string>& pending, bool follow_last, std::string& last,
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
            shared_folder parent = share(open_folder(current->get(), "..", 0));
            if (!parent) {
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
        if (!is_last) {
            // The common case first: a folder, entered at once. O_NOFOLLOW:
            // a link is not entered, and is looked at below.
            if (shared_folder next = share(open_folder(current->get(), name.c_str(), O_NOFOLLOW))) {
                current = std::move(next);
                continue;
            }
            if (errno != ENOTDIR && errno != ELOOP) {
                error = last_error();
                return false;
            }
        }
        struct stat info {};
        if (::fstatat(current->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (is_last && errno == ENOENT) {
                last = std::move(name);
                return true;  // the caller's open says what a missing file means
            }
            error = last_error();
            return false;
        }
        if (S_ISLNK(info.st_mode)) {
            if (!is_trusted_link(current->get(), info)) {
                error = confinement_error::untrusted_link;
                return false;
            }
            std::string target;
            if (++links > max_links || !read_link(current->get(), name, target)) {
                error = system_error(ELOOP);
                return false;
            }
            if (!target.empty() && target[0] == '/') {
                current = share(open_folder(AT_FDCWD, "/", 0));
                if (!current) {
                    error = last_error();
                    return false;
                }
            }
            // The target's names take the link's place, first name on top.
            const std::vector<std::string> names = split_names(target);
            pending.insert(pending.end(), names.rbegin(), names.rend());
            continue;
        }
        if (is_last) {
            last = std::move(name);
            return true;
        }
        // Neither a folder nor a link (or a folder again since the look above).
        error = system_error(ENOTDIR);
        return false;
    }
    return true;
}

// Where a path below a confined folder starts its walk: the folder that holds
// it when that was reached lately, else the confined folder itself.
struct walk_start {
    shared_folder folder;
    std::vector<std::string> pending;  // the names still to walk, the first last
    std::string parent;                // the whole path of the folder holding the last name
};

// False (and no error) when path lies below no confined folder.
bool confined_start(const std::string& path, walk_start& start, error_code& error) {
    std::vector<std::string> names;
    if (!lexical_names(journal::absolute(path), names) || names.empty())
        return false;
    const std::string whole = joined(names);
    start.parent = joined(std::vector<std::string>(names.begin(), names.end() - 1));
    std::lock_guard<std::mutex> guard(roots_lock);
    const confined_root* best = nullptr;
    for (const confined_root& root : roots)
        if (whole.size() > root.path.size() + 1 && whole.compare(0, root.path.size(), root.path) == 0 &&
            (whole[root.path.size()] == '/' || root.path == "/") && (best == nullptr || root.path.size() > best->path.size()))
            best = &root;
    if (best == nullptr)
        return false;
    for (auto cached = folder_cache.begin(); cached != folder_cache.end(); ++cached)
        if (cached->path == start.parent) {
            start.folder = cached->folder;
            start.pending = {names.back()};
            std::rotate(cached, cached + 1, folder_cache.end());
            return true;
        }
    start.folder = best->folder ? best->folder : share(open_folder(AT_FDCWD, best->path.c_str(), 0));
    if (!start.folder) {
        error = last_error();
        return true;
    }
    std::vector<std::string> below;
    lexical_names(std::string_view(whole).substr(best->path.size()), below);
    start.pending.assign(below.rbegin(), below.rend());
    return true;
}

void remember(const std::string& path, const shared_folder& folder) {
    std::lock_guard<std::mutex> guard(roots_lock);
    if (roots.empty())
        return;  // the confinement ended meanwhile
    if (folder_cache.size() >= folder_cache_size)
        folder_cache.erase(folder_cache.begin());
    folder_cache.push_back({path, folder});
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
        root.folder = share(open_folder(AT_FDCWD, root.path.c_str(), 0));
        m_entries.push_back(root.id);
        roots.push_back(std::move(root));
    }
}

confinement::~confinement() {
    std::lock_guard<std::mutex> guard(roots_lock);
    for (const int id : m_entries)
        for (auto root = roots.begin(); root != roots.end(); ++root)
            if (root->id == id) {
                roots.erase(root);
                break;
            }
    folder_cache.clear();
}

namespace confined {

bool open_parent(const std::string& path, parent_folder& parent, error_code& error) noexcept {
    walk_start start;
    error.clear();
    if (confined_start(path, start, error)) {
        if (error)
            return false;
        const bool cached = start.pending.size() == 1;
        if (!walk(start.folder, start.pending, false, parent.name, error))
            return false;
        if (!cached)
            remember(start.parent, start.folder);
        parent.folder = std::move(start.folder);
        return true;
    }
    const std::string folder = journal::folder_of(path);
    parent.folder = share(open_folder(AT_FDCWD, folder.c_str(), 0));
    if (!parent.folder) {
        error = last_error();
        return false;
    }
    const std::size_t slash = path.find_last_of('/');
    parent.name = slash == std::string::npos ? path : path.substr(slash + 1);
    return true;
}

int open_path(const std::string& path, int flags, mode_t mode, error_code& error) noexcept {
    walk_start start;
    error.clear();
    if (!confined_start(path, start, error)) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd < 0)
            error = last_error();
        return fd;
    }
    std::string last;
    if (error || !walk(start.folder, start.pending, true, last, error))
        return -1;
    const int fd = ::openat(start.folder->get(), last.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0)
        error = errno == ELOOP ? error_code(confinement_error::untrusted_link) : last_error();
    return fd;
}

bool status_at(const parent_folder& parent, struct stat& info, error_code& error) noexcept {
    if (::fstatat(parent.fd(), parent.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        error = last_error();
        return false;
    }
    return true;
}

bool rename(const std::string& from, const std::string& to, error_code& error) noexcept {
    parent_folder source, target;
    if (!open_parent(from, source, error) || !open_parent(to, target, error))
        return false;
    if (::renameat(source.fd(), source.name.c_str(), target.fd(), target.name.c_str()) != 0) {
        error = last_error();
        return false;
    }
    return true;
}

}  // namespace confined

}  // namespace quelno::platform
