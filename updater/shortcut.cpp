// The create_shortcut action: one desktop entry, written beside its final name
// and renamed into place so that a desktop never shows half an entry. The
// action runs without a log or a launcher and its process ends with 0 in any
// case, so why a shortcut was not written goes to the standard error too.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "quelno/platform/fd_io.h"
#include "quelno/platform/replacing_file.h"
#include "updater/desktop_entry.h"
#include "updater/log.h"
#include "updater/updater.h"

namespace brennamor_updater {

namespace {

bool shortcut_failed(const char* what, const std::string& link) {
    UPDATER_LOG_ERROR("create_shortcut: %s: %s", what, link.c_str());
    std::fprintf(stderr, "brennamor_updater: create_shortcut: %s: %s\n", what, link.c_str());
    return false;
}

// The link's file name without its ".desktop".
std::string entry_name(const std::string& link) {
    const std::size_t slash = link.rfind('/');
    std::string name = slash == std::string::npos ? link : link.substr(slash + 1);
    const std::string suffix = ".desktop";
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        name.resize(name.size() - suffix.size());
    return name;
}

}  // namespace

bool updater::create_shortcut() {
    UPDATER_LOG_INFO("create_shortcut");
    const std::string& link = m_options.shortcut_paths[0];
    const std::string& target = m_options.shortcut_paths[1];
    const std::string& arguments = m_options.shortcut_paths[2];
    const std::string& description = m_options.shortcut_paths[3];
    const std::string name = entry_name(link);
    if (name.empty() || target.empty())
        return shortcut_failed("a shortcut needs a file name and a target", link);
    for (const std::string* text : {&name, &target, &arguments, &description})
        if (!usable_desktop_text(*text))
            return shortcut_failed("its texts must be UTF-8 without control characters", link);

    const std::string entry = desktop_entry_text(name, target, split_command_line(arguments), description);
    // Desktops start an entry on the desktop only when it is executable.
    constexpr int executable_entry_mode = 0755;
    quelno::platform::replacing_file file;
    boost::system::error_code error;
    if (!file.open(link, executable_entry_mode, error))
        return shortcut_failed(std::strerror(error.value()), link);
    if (!quelno::platform::write_fully(file.descriptor(), entry.data(), entry.size()))
        return shortcut_failed(std::strerror(errno), link);
    if (!file.commit(error))
        return shortcut_failed(std::strerror(error.value()), link);
    return true;
}

}  // namespace brennamor_updater
