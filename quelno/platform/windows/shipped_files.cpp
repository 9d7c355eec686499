#include "quelno/platform/shipped_files.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace quelno::platform {

namespace {

bool ends_with_ignoring_case(const std::string& text, std::string_view ending) {
    return text.size() >= ending.size() &&
           std::equal(ending.begin(), ending.end(), text.end() - static_cast<std::ptrdiff_t>(ending.size()),
                      [](char a, char b) {
                          return std::tolower(static_cast<unsigned char>(a)) ==
                                 std::tolower(static_cast<unsigned char>(b));
                      });
}

}  // namespace

// Windows keeps no permission bits, and the player's system may be either
// kind: a program or a command script ships as one that runs (0755), any other
// file as a plain one (0644), the mode the installer gives a new file anyway.
unsigned shipped_permission_bits(const std::string& path, const file_status&) {
    constexpr std::array<std::string_view, 3> runnable{".exe", ".bat", ".cmd"};
    const bool runs = std::any_of(runnable.begin(), runnable.end(),
                                  [&](std::string_view ending) { return ends_with_ignoring_case(path, ending); });
    return runs ? 0755 : 0644;
}

const char* kind_of_special_entry(const std::string& path) noexcept {
    file_status status;
    if (status_of(path, status, false) && status.kind == file_kind::link)
        return "a symbolic link";
    return "not a file or folder";
}

}  // namespace quelno::platform
