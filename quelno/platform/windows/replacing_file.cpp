// Windows files have no permission bits: the mode asked for is not applied,
// and permission_bits reports the read-only attribute as the bits it means.

#include "quelno/platform/replacing_file.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>

#include "quelno/platform/common/transaction_records.h"
#include "quelno/platform/windows/wide_text.h"

namespace quelno::platform {

namespace {

using boost::system::error_code;

// Different for every attempt of every process; CREATE_NEW settles clashes.
std::string unique_suffix() {
    // The counter makes two calls in the same process and within the same tick draw different
    // seeds.
    static std::atomic<unsigned> counter{0};
    const unsigned long long seed =
        (static_cast<unsigned long long>(::GetCurrentProcessId()) << 32) ^ ::GetTickCount64() ^ (++counter * 2654435761u);
    static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix;
    // Letter i is (seed >> 5i) % 36: with a seed of 40, the first letter is letters[4] and the
    // second letters[1].
    for (int i = 0; i < 8; ++i)
        suffix += letters[(seed >> (5 * i)) % (sizeof letters - 1)];
    return suffix;
}

// Returns -1 when the attributes could not be read, otherwise 0444 for a read-only file and 0666
// for any other.
int bits_of(DWORD attributes) noexcept {
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return -1;
    return (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
}

}  // namespace

// Deletes the temporary file unless commit succeeded.
replacing_file::~replacing_file() { discard(); }

bool replacing_file::open(const std::string& target, int /*mode*/, error_code& error, const replacing_options& options) {
    // Drops any earlier attempt, so m_file is -1 and the creation loop below can run.
    discard();
    m_target = target;
    m_options = options;
    const DWORD existing = ::GetFileAttributesW(windows::widen(target).c_str());
    // A target that does not exist yet passes; with only_over_a_file, a reparse point is refused
    // as a link loop and a folder as an invalid argument.
    if (existing != INVALID_FILE_ATTRIBUTES && options.only_over_a_file &&
        (existing & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        error = boost::system::errc::make_error_code((existing & FILE_ATTRIBUTE_REPARSE_POINT) != 0
                                                         ? boost::system::errc::too_many_symbolic_link_levels
                                                         : boost::system::errc::invalid_argument);
        return false;
    }
    // Up to 100 names are tried; the loop ends as soon as one is created.
    for (int attempt = 0; attempt < 100 && m_file < 0; ++attempt) {
        m_temporary = target + partial_file_marker + unique_suffix();
        // CREATE_NEW: a name someone else made (a link included) is never opened.
        HANDLE file = ::CreateFileW(windows::widen(m_temporary).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            // A clash only asks for a new suffix; any other error ends the attempt.
            if (::GetLastError() == ERROR_FILE_EXISTS)
                continue;
            error = windows::last_error();
            return false;
        }
        // On success the descriptor owns the handle; on failure the handle is closed here and the
        // empty new file removed.
        m_file = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDWR | _O_BINARY | _O_NOINHERIT);
        if (m_file < 0) {
            ::CloseHandle(file);
            ::DeleteFileW(windows::widen(m_temporary).c_str());
            error = error_code(ERROR_TOO_MANY_OPEN_FILES, boost::system::system_category());
            return false;
        }
    }
    // All 100 names clashed.
    if (m_file < 0) {
        error = error_code(ERROR_FILE_EXISTS, boost::system::system_category());
        return false;
    }
    // From here on, discard deletes the temporary file.
    m_pending = true;
    error.clear();
    return true;
}

bool replacing_file::commit(error_code& error) {
    // Commit needs a successful open not yet committed or discarded.
    if (!m_pending || m_file < 0) {
        error = error_code(ERROR_INVALID_HANDLE, boost::system::system_category());
        return false;
    }
    const bool flushed =
        m_options.without_sync || ::FlushFileBuffers(reinterpret_cast<HANDLE>(::_get_osfhandle(m_file))) != 0;
    if (!flushed)
        error = windows::last_error();
    ::_close(m_file);
    m_file = -1;
    if (!flushed) {
        // m_pending is still set, so discard deletes the temporary file.
        discard();
        return false;
    }
    journal::fault_point(transaction_step::replace);
    // Replaces an existing target; write-through is asked for unless without_sync is set.
    if (::MoveFileExW(windows::widen(m_temporary).c_str(), windows::widen(m_target).c_str(),
                      MOVEFILE_REPLACE_EXISTING | (m_options.without_sync ? 0 : MOVEFILE_WRITE_THROUGH)) == 0) {
        error = windows::last_error();
        // A failed rename leaves the target as it was and deletes the temporary file.
        discard();
        return false;
    }
    // Cleared so that a later discard does not try to delete the name the file was moved away
    // from.
    m_pending = false;
    error.clear();
    return true;
}

// Can run any number of times; after the first call it does nothing.
void replacing_file::discard() noexcept {
    if (m_file >= 0)
        ::_close(m_file);
    m_file = -1;
    if (m_pending)
        ::DeleteFileW(windows::widen(m_temporary).c_str());
    m_pending = false;
}

int permission_bits(const std::string& path) noexcept {
    const std::wstring wide = windows::widen(path);
    // A path that is not valid UTF-8 widens to empty and gives -1.
    return wide.empty() ? -1 : bits_of(::GetFileAttributesW(wide.c_str()));
}

int permission_bits(int descriptor) noexcept {
    BY_HANDLE_FILE_INFORMATION info{};
    // A descriptor without a valid handle makes the query fail and gives -1.
    if (::GetFileInformationByHandle(reinterpret_cast<HANDLE>(::_get_osfhandle(descriptor)), &info) == 0)
        return -1;
    return bits_of(info.dwFileAttributes);
}

}  // namespace quelno::platform
