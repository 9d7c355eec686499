#pragma once
// The command line as a value: read once from argv, its fields checked, and
// why it was refused kept for the log, which starts later.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "updater/types.h"

namespace brennamor_updater {

struct command_line {
    // argv as the process got it, the program's name first.
    std::vector<std::string> arguments;
    update_action action = action_none;
    std::string pipe_name;
    std::string version;
    download_type download = download_type_http;
    std::string package_path;
    std::string app_folder;
    std::string downloads_folder;
    std::string start_menu_folder;
    std::string desktop_folder;
    std::string user_documents_folder;
    std::string uninstaller_path;
    std::string user_name;
    std::string temporary_folder;
    std::string server_address;
    std::string server_service = "http";
    std::uint16_t port = 0;
    std::uint32_t upload_limit = 0;
    bool seeding_reports = false;
    // create_shortcut: the link, its target, the target's arguments and the description.
    std::array<std::string, 4> shortcut_paths;
    bool pipe_disabled = false;
    bool valid = false;
    // Why the command line was refused, one reason a line.
    std::string problems;

    // Reads every field the action names, then checks the paths they give.
    static command_line parse(std::vector<std::string> arguments);
    // The arguments as one line, for the log.
    std::string text() const;
    // The folders and files the action needs exist; the first that does not is noted.
    bool check_paths();

private:
    void read();
};

// What is printed beside a refused command line: one line or two an action, from the same table.
const std::string& command_line_usage();

}  // namespace brennamor_updater
