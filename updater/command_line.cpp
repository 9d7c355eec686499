// The positional command line of every action, and the check of the paths it names.

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "quelno/platform/files.h"
#include "quelno/win_utils/packet_writer.h"
#include "updater/ascii.h"
#include "updater/log.h"
#include "updater/process_values.h"
#include "updater/command_line.h"
#include "updater/types.h"

namespace brennamor_updater {

const char command_line_usage[] =
    "usage: brennamor_updater ACTION ARGUMENTS... [disable_pipe]\n"
    "  update|full_update PIPE VERSION torrent|http APP_FOLDER START_MENU DESKTOP DOCUMENTS UNINSTALLER USER\n"
    "                     TEMP SERVER[/PATH][:SERVICE] PORT [disable_pipe]\n"
    "  install PIPE PACKAGE APP_FOLDER START_MENU DESKTOP DOCUMENTS UNINSTALLER USER TEMP [disable_pipe]\n"
    "  uninstall PIPE PACKAGE APP_FOLDER START_MENU DESKTOP DOCUMENTS UNINSTALLER USER TEMP [disable_pipe]\n"
    "  copy PIPE DOCUMENTS USER [disable_pipe]\n"
    "  seed PIPE APP_FOLDER DOCUMENTS USER PORT true|false UPLOAD_LIMIT [disable_pipe]\n"
    "  create_shortcut LINK TARGET ARGUMENTS DESCRIPTION DOCUMENTS USER\n"
    "PIPE is the path of the launcher's socket; its text from the 30th character on is the game name.\n"
    "Exit codes: 0 done, 1 invalid arguments, 2 no pipe, 3 failed, 4 I/O loop error.\n";

namespace {

update_action action_from_keyword(std::string_view keyword) noexcept {
    if (equal_ignoring_case(keyword, "full_update"))
        return action_full_update;
    if (equal_ignoring_case(keyword, "update"))
        return action_update;
    if (equal_ignoring_case(keyword, "install"))
        return action_install;
    if (equal_ignoring_case(keyword, "copy"))
        return action_copy;
    if (equal_ignoring_case(keyword, "seed"))
        return action_seed;
    if (equal_ignoring_case(keyword, "create_shortcut"))
        return action_create_shortcut;
    return action_uninstall;
}

// Digit by digit, as the launcher has always been read: no digit check, and the
// value wraps in the field's width.
template <typename T>
T parse_number(std::string_view text) noexcept {
    std::uint16_t units[64];
    const std::uint32_t count = quelno::win_utils::utf8_to_utf16(text, units, 64);
    T value = 0;
    for (std::uint32_t i = 0; i < count; ++i)
        value = static_cast<T>(value * 10u + static_cast<T>(units[i] - u'0'));
    return value;
}

// Copies positional arguments into their fields, noting what is missing or too long.
class argument_reader {
public:
    argument_reader(const std::vector<std::string>& arguments, std::string& problems)
        : m_arguments(arguments), m_problems(problems) {}

    // limit counts bytes of UTF-8, the unit our buffers and the file system hold:
    // a text that fits the launcher's wide field may still be longer than that.
    bool text(std::size_t position, const char* name, std::size_t limit, std::string& field) {
        if (position >= m_arguments.size()) {
            note("argument %zu (%s) is missing", position, name);
            m_missing = true;
            return false;
        }
        const std::string& value = m_arguments[position];
        if (value.size() > limit) {
            note("argument %zu (%s) is too long: %zu bytes, at most %zu", position, name, value.size(), limit);
            return false;
        }
        field = value;
        return true;
    }

    void note(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        char line[512];
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof line, format, args);
        va_end(args);
        if (!m_problems.empty())
            m_problems += '\n';
        m_problems += line;
    }

    bool missing() const noexcept { return m_missing; }

    // A listen port: a decimal number from 1 to 65535. Anything else is noted
    // rather than wrapped into some other port.
    bool port(std::size_t position, std::uint16_t& field) {
        std::string value;
        if (!text(position, "port", max_port_text_length, value))
            return false;
        unsigned number = 0;
        bool digits = !value.empty() && value.size() <= 5;
        for (const char c : value) {
            digits = digits && c >= '0' && c <= '9';
            number = number * 10 + static_cast<unsigned>(c - '0');
        }
        if (!digits || number < 1 || number > 65535) {
            note("argument %zu (port) is not a number from 1 to 65535: %s", position, value.c_str());
            return false;
        }
        field = static_cast<std::uint16_t>(number);
        return true;
    }

private:
    const std::vector<std::string>& m_arguments;
    std::string& m_problems;
    bool m_missing = false;
};

// The text after the launcher's fixed prefix, counted in the UTF-16 units the
// launcher counts in; empty when the name is no longer than the prefix.
std::string game_name_of(const std::string& pipe_name) {
    std::size_t units = 0;
    std::size_t offset = 0;
    while (units < pipe_name_prefix_length && offset < pipe_name.size()) {
        const auto lead = static_cast<unsigned char>(pipe_name[offset]);
        const std::size_t width = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        units += width == 4 ? 2 : 1;  // four-byte sequences are surrogate pairs
        offset += width;
    }
    return offset < pipe_name.size() ? pipe_name.substr(offset) : std::string();
}

// The game name names the log's folder, so it may not leave it.
bool usable_game_name(const std::string& name) noexcept {
    return name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

command_line command_line::parse(std::vector<std::string> given) {
    command_line c;
    c.arguments = std::move(given);
    c.read();
    return c;
}

void command_line::read() {
    const auto set_downloads_folder = [this](argument_reader& read, const std::string& folder) {
        downloads_folder = folder + "/downloads";
        if (downloads_folder.size() > max_path_length)
            read.note("downloads folder '%s' is too long", downloads_folder.c_str());
    };
    valid = false;
    UPDATER_LOG_INFO("Updater initialize_options");
    if (arguments.size() < 2) {
        problems = "no action given";
        return;
    }

    UPDATER_LOG_INFO("command line:");
    UPDATER_LOG_INFO("%s", text().c_str());

    argument_reader read(arguments, problems);
    action = action_from_keyword(arguments[1]);

    if (action == action_create_shortcut) {
        for (std::size_t i = 0; i < 4; ++i)
            read.text(2 + i, "shortcut path", max_path_length, shortcut_paths[i]);
        read.text(6, "user documents folder", max_path_length, user_documents_folder);
        read.text(7, "user name", max_user_name_length, user_name);
        return;
    }

    if (read.text(2, "pipe name", max_path_length, pipe_name)) {
        const std::string game = game_name_of(pipe_name);
        if (quelno::win_utils::utf16_length(game) > max_game_name_length)
            read.note("game name '%s' (from the pipe name) is too long: at most %zu characters", game.c_str(),
                      max_game_name_length);
        else if (!usable_game_name(game))
            read.note("game name '%s' (from the pipe name) is not a folder name", game.c_str());
        else
            process().game_name = game;
    }

    std::size_t disable_pipe_from = 2;
    switch (action) {
    case action_full_update:
    case action_update: {
        read.text(3, "version", max_path_length, version);
        std::string type;
        if (read.text(4, "download type", max_path_length, type))
            download = equal_ignoring_case(type, "torrent") ? download_type_torrent : download_type_http;
        if (read.text(5, "app folder", max_path_length, app_folder))
            set_downloads_folder(read, app_folder);
        read.text(6, "start-menu folder", max_path_length, start_menu_folder);
        read.text(7, "desktop folder", max_path_length, desktop_folder);
        read.text(8, "user documents folder", max_path_length, user_documents_folder);
        read.text(9, "uninstaller path", max_path_length, uninstaller_path);
        read.text(10, "user name", max_user_name_length, user_name);
        read.text(11, "temporary folder", max_path_length, temporary_folder);
        std::string server;
        if (read.text(12, "server address", max_server_address_length, server)) {
            const std::size_t colon = server.find(':');
            if (colon == std::string::npos) {
                server_address = server;
                server_service = "http";
            } else {
                server_address = server.substr(0, colon);
                server_service = server.substr(colon + 1, max_server_service_length);
            }
        }
        // A launcher that omits the port may put "disable_pipe" in its place; it is
        // then read as the port too, as it always was, rather than refused.
        if (arguments.size() > 13 && equal_ignoring_case(arguments[13], "disable_pipe"))
            port = parse_number<std::uint16_t>(arguments[13]);
        else
            read.port(13, port);
        disable_pipe_from = 13;
        break;
    }
    case action_install:
    case action_uninstall:
        read.text(3, "package path", max_path_length, package_path);
        read.text(4, "app folder", max_path_length, app_folder);
        read.text(5, "start-menu folder", max_path_length, start_menu_folder);
        read.text(6, "desktop folder", max_path_length, desktop_folder);
        read.text(7, "user documents folder", max_path_length, user_documents_folder);
        read.text(8, "uninstaller path", max_path_length, uninstaller_path);
        read.text(9, "user name", max_user_name_length, user_name);
        read.text(10, "temporary folder", max_path_length, temporary_folder);
        disable_pipe_from = 10;
        break;
    case action_copy:
        read.text(3, "user documents folder", max_path_length, user_documents_folder);
        read.text(4, "user name", max_user_name_length, user_name);
        break;
    case action_seed: {
        // The seed action keeps only the downloads folder of the game's folder.
        std::string game_folder;
        if (read.text(3, "app folder", max_path_length, game_folder))
            set_downloads_folder(read, game_folder);
        read.text(4, "user documents folder", max_path_length, user_documents_folder);
        read.text(5, "user name", max_user_name_length, user_name);
        read.port(6, port);
        std::string number;
        std::string reports;
        if (read.text(7, "seeding reports", max_seeding_reports_text_length, reports))
            seeding_reports = reports == "true";
        if (read.text(8, "upload limit", max_upload_limit_text_length, number))
            upload_limit = parse_number<std::uint32_t>(number);
        break;
    }
    default:
        break;
    }

    // A short command line still honours "disable_pipe" wherever it stands, so a
    // run without a launcher reports its bad arguments instead of a pipe error.
    if (read.missing())
        disable_pipe_from = 2;
    for (std::size_t i = disable_pipe_from; i < arguments.size(); ++i) {
        if (equal_ignoring_case(arguments[i], "disable_pipe")) {
            pipe_disabled = true;
            break;
        }
    }

    if (!problems.empty())
        return;
    valid = check_paths();
}

std::string command_line::text() const {
    std::string text;
    for (const std::string& argument : arguments)
        text += (text.empty() ? "" : " ") + argument;
    return text;
}

bool command_line::check_paths() {
    using quelno::platform::path_kind;
    struct path_check {
        const char* name;
        const std::string& path;
        path_kind required;
    };
    const auto run = [this](std::initializer_list<path_check> checks) {
        for (const path_check& check : checks) {
            if (quelno::platform::query_path(check.path) != check.required) {
                char line[600];
                std::snprintf(line, sizeof line, "%s '%s' is not an existing %s", check.name, check.path.c_str(),
                              check.required == path_kind::directory ? "folder" : "file");
                problems = line;
                return false;
            }
        }
        return true;
    };
    switch (action) {
    case action_full_update:
    case action_update:
        return run({{"app folder", app_folder, path_kind::directory},
                    {"downloads folder", downloads_folder, path_kind::directory},
                    {"start-menu folder", start_menu_folder, path_kind::directory},
                    {"desktop folder", desktop_folder, path_kind::directory},
                    {"user documents folder", user_documents_folder, path_kind::directory},
                    {"uninstaller", uninstaller_path, path_kind::file}});
    case action_install:
        if (!run({{"package", package_path, path_kind::file}}))
            return false;
        [[fallthrough]];
    case action_uninstall:
        // The uninstall script is checked when it is read, where a missing one
        // ends the run with its own message.
        return run({{"start-menu folder", start_menu_folder, path_kind::directory},
                    {"desktop folder", desktop_folder, path_kind::directory},
                    {"user documents folder", user_documents_folder, path_kind::directory},
                    {"uninstaller", uninstaller_path, path_kind::file}});
    case action_seed:
        return run({{"downloads folder", downloads_folder, path_kind::directory},
                    {"user documents folder", user_documents_folder, path_kind::directory}});
    default:
        return true;
    }
}

}  // namespace brennamor_updater
