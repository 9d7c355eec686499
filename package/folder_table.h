#pragma once
// The folders an install script names by variable: {app}, {tmp}, ... Seven
// values come from the caller; any other name means the running updater itself.
//
// Values are kept as given. A value pasted into a shell command goes through
// shell_value(), escaped for the system's shell (quelno/platform/shell_quoting.h);
// paths that the installer opens itself take the plain value.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace brennamor::package {

enum folder_index : std::size_t {
    folder_app = 0,
    folder_tmp = 1,
    folder_startmenu = 2,
    folder_commondesktop = 3,
    folder_userdocs = 4,
    folder_uninstallexe = 5,
    folder_username = 6,
    folder_updater = 7,  // every name not in the table
};

inline constexpr std::size_t folder_count = 8;
inline constexpr std::size_t given_folder_count = 7;

class folder_table {
public:
    // The seven given values in index order; index 7 is this executable's path.
    explicit folder_table(const std::array<std::string, given_folder_count>& values);
    folder_table(const std::array<std::string, given_folder_count>& values, std::string updater_path);

    static std::size_t index_of(std::string_view name) noexcept;
    const std::string& value(std::size_t index) const noexcept { return m_values[index]; }
    const std::string& shell_value(std::size_t index) const noexcept { return m_shell_values[index]; }

private:
    std::array<std::string, folder_count> m_values;
    std::array<std::string, folder_count> m_shell_values;
};

}  // namespace brennamor::package
