#include "quelno/platform/posix/transaction_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <set>
#include <utility>

#include "quelno/platform/fd_io.h"

namespace quelno::platform {

namespace {
std::atomic<transaction_fault_hook> fault_hook{nullptr};
}  // namespace

void set_transaction_fault_hook(transaction_fault_hook hook) noexcept { fault_hook.store(hook); }

namespace journal {

namespace {

std::uint64_t fnv1a(const char* data, std::size_t size) noexcept {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= static_cast<unsigned char>(data[i]);
        hash *= 0x100000001b3ull;
    }
    return hash;
}

void put(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>(value >> (8 * i) & 0xff));
}

std::uint64_t get(const std::string& in, std::size_t at, int bytes) noexcept {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)]);
    return value;
}

std::string framed(const std::string& payload) {
    std::string record;
    put(record, payload.size(), 4);
    put(record, fnv1a(payload.data(), payload.size()), 8);
    return record + payload;
}

void put_path(std::string& out, const std::string& path) {
    put(out, path.size(), 2);
    out += path;
}

// A bounded cursor over one payload: reads fail instead of running past it.
class payload_reader {
public:
    explicit payload_reader(const std::string& payload) : m_payload(payload) {}
    bool byte(unsigned& value) {
        if (m_at >= m_payload.size())
            return false;
        value = static_cast<unsigned char>(m_payload[m_at++]);
        return true;
    }
    bool path(std::string& value) {
        if (m_payload.size() - m_at < 2)
            return false;
        const std::size_t length = get(m_payload, m_at, 2);
        m_at += 2;
        if (m_payload.size() - m_at < length)
            return false;
        value = m_payload.substr(m_at, length);
        m_at += length;
        return true;
    }
    bool at_end() const { return m_at == m_payload.size(); }

private:
    const std::string& m_payload;
    std::size_t m_at = 0;
};

bool parse_move(const std::string& payload, file_transaction::staged_move& move) {
    payload_reader in(payload);
    unsigned kind = 0, copied = 0;
    if (!in.byte(kind) || kind != 'M' || !in.byte(copied) || !in.path(move.source) || !in.path(move.staged) ||
        !in.path(move.target) || !in.at_end())
        return false;
    move.copied = copied != 0;
    return !move.source.empty() && !move.staged.empty() && !move.target.empty();
}

}  // namespace

std::string move_record(const file_transaction::staged_move& move) {
    std::string payload(1, 'M');
    payload.push_back(move.copied ? 1 : 0);
    put_path(payload, move.source);
    put_path(payload, move.staged);
    put_path(payload, move.target);
    return framed(payload);
}

std::string cancel_record(const std::string& staged) {
    std::string payload(1, 'X');
    put_path(payload, staged);
    return framed(payload);
}

std::string commit_record() { return framed("C"); }

contents parse(const std::string& bytes) {
    contents result;
    if (bytes.compare(0, magic_size, magic) != 0)
        return result;
    constexpr std::size_t head = 12;
    std::size_t at = magic_size;
    while (bytes.size() - at >= head) {
        const std::size_t length = get(bytes, at, 4);
        if (bytes.size() - at - head < length)
            break;
        const std::string payload = bytes.substr(at + head, length);
        if (fnv1a(payload.data(), payload.size()) != get(bytes, at + 4, 8))
            break;
        at += head + length;
        if (payload == "C") {
            result.committed = true;
            break;
        }
        if (payload[0] == 'X') {
            // A move whose staging failed and was cleaned up: it never happened.
            payload_reader in(payload);
            unsigned kind = 0;
            std::string staged;
            if (!in.byte(kind) || !in.path(staged) || !in.at_end())
                break;
            std::erase_if(result.moves, [&](const auto& move) { return move.staged == staged; });
            continue;
        }
        file_transaction::staged_move move;
        if (!parse_move(payload, move))
            break;
        result.moves.push_back(std::move(move));
    }
    return result;
}

void fault_point(transaction_step step) noexcept {
    if (const transaction_fault_hook hook = fault_hook.load())
        hook(step);
}

bool write_durably(int fd, const std::string& data, boost::system::error_code& error) noexcept {
    fault_point(transaction_step::journal_write);
    std::size_t first = 0;
    if (fault_hook.load() != nullptr) {
        // Under test the record goes out in two writes, so a kill can cut it.
        first = data.size() / 2;
        if (!write_fully(fd, data.data(), first)) {
            error = last_error();
            return false;
        }
        fault_point(transaction_step::journal_write_middle);
    }
    if (!write_fully(fd, data.data() + first, data.size() - first)) {
        error = last_error();
        return false;
    }
    if (::fdatasync(fd) != 0) {
        error = last_error();
        return false;
    }
    return true;
}

bool rename_path(const std::string& from, const std::string& to, boost::system::error_code& error) noexcept {
    fault_point(transaction_step::rename);
    if (::rename(from.c_str(), to.c_str()) != 0) {
        error = last_error();
        return false;
    }
    return true;
}

bool sync_folder(const std::string& folder, boost::system::error_code& error) noexcept {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = last_error();
        return false;
    }
    const bool synced = ::fsync(fd) == 0;
    if (!synced)
        error = last_error();
    ::close(fd);
    return synced;
}

bool sync_folders_of(const std::vector<std::string>& paths, boost::system::error_code& error) {
    std::set<std::string> folders;
    for (const std::string& path : paths)
        folders.insert(folder_of(path));
    bool all = true;
    for (const std::string& folder : folders)
        all = sync_folder(folder, error) && all;
    return all;
}

std::string absolute(const std::string& path) {
    std::string whole = path;
    if (whole.empty() || whole[0] != '/') {
        char folder[4096];
        if (::getcwd(folder, sizeof folder) != nullptr)
            whole = std::string(folder) + "/" + path;
    }
    while (whole.size() > 1 && whole.back() == '/')
        whole.pop_back();
    return whole;
}

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool exists(const std::string& path) noexcept {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

namespace {

// A file that replaces another gets the replaced file's permission bits (a
// replaced program stays runnable); one that replaces nothing keeps its own.
// Done just before the rename, while the target still holds the old file, so
// that recovery can do it again.
bool take_replaced_mode(const file_transaction::staged_move& move, boost::system::error_code& error) {
    struct stat target {};
    struct stat staged {};
    if (::lstat(move.target.c_str(), &target) != 0 || !S_ISREG(target.st_mode) ||
        ::lstat(move.staged.c_str(), &staged) != 0 || !S_ISREG(staged.st_mode) ||
        (staged.st_mode & 0777) == (target.st_mode & 0777))
        return true;
    if (::chmod(move.staged.c_str(), target.st_mode & 0777) != 0) {
        error = last_error();
        return false;
    }
    return true;
}

}  // namespace

bool apply_commit(const std::vector<file_transaction::staged_move>& moves, boost::system::error_code& error) {
    bool all = true;
    std::vector<std::string> changed;
    for (const auto& move : moves) {
        // A staged file already gone was put in place before a crash.
        if (exists(move.staged) && (!take_replaced_mode(move, error) || !rename_path(move.staged, move.target, error))) {
            all = false;
            continue;
        }
        changed.push_back(move.target);
        if (move.copied) {
            if (::unlink(move.source.c_str()) != 0 && errno != ENOENT) {
                error = last_error();
                all = false;
            }
            changed.push_back(move.source);
        }
    }
    return sync_folders_of(changed, error) && all;
}

bool apply_rollback(const std::vector<file_transaction::staged_move>& moves, boost::system::error_code& error) {
    bool all = true;
    std::vector<std::string> changed;
    for (auto move = moves.rbegin(); move != moves.rend(); ++move) {
        // A staged file that is not there was never staged.
        if (!exists(move->staged))
            continue;
        if (move->copied) {
            if (::unlink(move->staged.c_str()) != 0 && errno != ENOENT) {
                error = last_error();
                all = false;
            }
        } else if (!rename_path(move->staged, move->source, error)) {
            all = false;
            continue;
        }
        changed.push_back(move->staged);
        changed.push_back(move->source);
    }
    return sync_folders_of(changed, error) && all;
}

boost::system::error_code last_error() noexcept {
    return boost::system::error_code(errno, boost::system::system_category());
}

}  // namespace journal

}  // namespace quelno::platform
