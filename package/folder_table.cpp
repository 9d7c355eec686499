/*
 * Keeps eight folder strings by index: the seven the caller gives and this executable's path at
 * index 7, each with a shell-escaped copy made once at construction. index_of turns a script
 * variable name into an index, and any name it does not know becomes the updater slot.
 */
#include "package/folder_table.h"

#include <utility>

#include "quelno/platform/shell_quoting.h"
#include "quelno/platform/process.h"

namespace brennamor::package {

namespace {
// Position i must hold the name of folder_index i, since index_of returns the position as the
// index.
constexpr std::array<std::string_view, given_folder_count> folder_names = {
    "app", "tmp", "startmenu", "commondesktop", "userdocs", "uninstallexe", "username"};
}  // namespace

folder_table::folder_table(const std::array<std::string, given_folder_count>& values)
    : folder_table(values, quelno::platform::executable_path()) {}

folder_table::folder_table(const std::array<std::string, given_folder_count>& values, std::string updater_path) {
    for (std::size_t i = 0; i < given_folder_count; ++i)
        m_values[i] = values[i];
    m_values[folder_updater] = std::move(updater_path);
    for (std::size_t i = 0; i < folder_count; ++i)
        m_shell_values[i] = quelno::platform::escape_for_shell(m_values[i]);
}

std::size_t folder_table::index_of(std::string_view name) noexcept {
    for (std::size_t i = 0; i < given_folder_count; ++i)
        if (folder_names[i] == name)
            return i;
    return folder_updater;
}

}  // namespace brennamor::package
