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

namespace {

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

// How an argument becomes its field.
enum class reading {
    text,                  // copied into field
    app_folder,            // copied into field; the downloads folder is inside it
    game_folder,           // only the downloads folder inside it is kept
    download_type,         // "torrent" (any case), anything else http
    server,                // HOST[/PATH][:SERVICE]
    port,                  // a number from 1 to 65535
    port_or_disable_pipe,  // a port, or "disable_pipe" read as one
    seeding_reports,       // "true", anything else false
    upload_limit,          // digits, wrapping in 32 bits
    shortcut_path,         // shortcut_paths[index]
};

struct argument_rule {
    const char* name;
    std::size_t limit;
    reading how;
    std::string command_line::* field = nullptr;
    std::size_t index = 0;
};

struct path_rule {
    const char* name;
    std::string command_line::* field;
    quelno::platform::path_kind required;
};

// One action: its keyword, its arguments in order (after the pipe name, when
// it takes one), where "disable_pipe" may stand, the paths that must exist
// before it runs, and its lines of the usage text.
struct action_rule {
    update_action action;
    const char* keyword;
    bool takes_pipe;
    const std::vector<argument_rule>* arguments;
    std::size_t disable_pipe_from;
    std::vector<path_rule> paths;
    const char* usage;
};

using path_kind = quelno::platform::path_kind;
using c = command_line;

std::vector<argument_rule> joined(std::initializer_list<std::initializer_list<argument_rule>> parts) {
    std::vector<argument_rule> rules;
    for (const auto& part : parts)
        rules.insert(rules.end(), part.begin(), part.end());
    return rules;
}

// The folders, the user and the temporary folder that an update and an installation both name.
const std::initializer_list<argument_rule> installation_folders = {
    {"start-menu folder", max_path_length, reading::text, &c::start_menu_folder},
    {"desktop folder", max_path_length, reading::text, &c::desktop_folder},
    {"user documents folder", max_path_length, reading::text, &c::user_documents_folder},
    {"uninstaller path", max_path_length, reading::text, &c::uninstaller_path},
    {"user name", max_user_name_length, reading::text, &c::user_name},
    {"temporary folder", max_path_length, reading::text, &c::temporary_folder},
};

const std::vector<argument_rule> update_arguments = joined({
    {{"version", max_path_length, reading::text, &c::version},
     {"download type", max_path_length, reading::download_type},
     {"app folder", max_path_length, reading::app_folder, &c::app_folder}},
    installation_folders,
    {{"server address", max_server_address_length, reading::server},
     {"port", max_port_text_length, reading::port_or_disable_pipe}},
});

const std::vector<argument_rule> install_arguments = joined({
    {{"package path", max_path_length, reading::text, &c::package_path},
     {"app folder", max_path_length, reading::text, &c::app_folder}},
    installation_folders,
});

const std::vector<argument_rule> copy_arguments = {
    {"user documents folder", max_path_length, reading::text, &c::user_documents_folder},
    {"user name", max_user_name_length, reading::text, &c::user_name},
};

const std::vector<argument_rule> seed_arguments = {
    {"app folder", max_path_length, reading::game_folder},
    {"user documents folder", max_path_length, reading::text, &c::user_documents_folder},
    {"user name", max_user_name_length, reading::text, &c::user_name},
    {"port", max_port_text_length, reading::port},
    {"seeding reports", max_seeding_reports_text_length, reading::seeding_reports},
    {"upload limit", max_upload_limit_text_length, reading::upload_limit},
};

const std::vector<argument_rule> shortcut_arguments = {
    {"shortcut path", max_path_length, reading::shortcut_path, nullptr, 0},
    {"shortcut path", max_path_length, reading::shortcut_path, nullptr, 1},
    {"shortcut path", max_path_length, reading::shortcut_path, nullptr, 2},
    {"shortcut path", max_path_length, reading::shortcut_path, nullptr, 3},
    {"user documents folder", max_path_length, reading::text, &c::user_documents_folder},
    {"user name", max_user_name_length, reading::text, &c::user_name},
};

// The paths an installation and an uninstallation need. The uninstall script
// is checked when it is read, where a missing one ends the run with its own message.
const path_rule start_menu_path{"start-menu folder", &c::start_menu_folder, path_kind::directory};
const path_rule desktop_path{"desktop folder", &c::desktop_folder, path_kind::directory};
const path_rule documents_path{"user documents folder", &c::user_documents_folder, path_kind::directory};
const path_rule uninstaller_file{"uninstaller", &c::uninstaller_path, path_kind::file};
const path_rule downloads_path{"downloads folder", &c::downloads_folder, path_kind::directory};

const std::vector<path_rule> update_paths = {
    {"app folder", &c::app_folder, path_kind::directory}, downloads_path, start_menu_path, desktop_path, documents_path,
    uninstaller_file};

// In the order of the usage text. A keyword that is none of these uninstalls.
const std::vector<action_rule>& action_rules() {
    static const std::vector<action_rule> rules = {
        {action_update, "update", true, &update_arguments, 13,
         update_paths,
         "  update|full_update PIPE VERSION torrent|http APP_FOLDER START_MENU DESKTOP DOCUMENTS UNINSTALLER USER\n"
         "                     TEMP SERVER[/PATH][:SERVICE] PORT [disable_pipe]\n"},
        {action_full_update, "full_update", true, &update_arguments, 13,
         update_paths,
         ""},
        {action_install, "install", true, &install_arguments, 10,
         {{"package", &c::package_path, path_kind::file}, start_menu_path, desktop_path, documents_path,
          uninstaller_file},
         "  install PIPE PACKAGE APP_FOLDER START_MENU DESKTOP DOCUMENTS UNINSTALLER USER TEMP [disable_pipe]\n"},
        {action_uninstall, "uninstall", true, &install_arguments, 10,
         {start_menu_path, desktop_path, documents_path, uninstaller_file},
         "  uninstall PIPE PACKAGE APP_FOLDER START_MENU DESKTOP DOCUMENTS UNINSTALLER USER TEMP [disable_pipe]\n"},
        {action_copy, "copy", true, &copy_arguments, 2, {}, "  copy PIPE DOCUMENTS USER [disable_pipe]\n"},
        {action_seed, "seed", true, &seed_arguments, 2, {downloads_path, documents_path},
         "  seed PIPE APP_FOLDER DOCUMENTS USER PORT true|false UPLOAD_LIMIT [disable_pipe]\n"},
        {action_create_shortcut, "create_shortcut", false, &shortcut_arguments, 0, {},
         "  create_shortcut LINK TARGET ARGUMENTS DESCRIPTION DOCUMENTS USER\n"},
    };
    return rules;
}

const action_rule* rule_of_action(update_action action) {
    for (const action_rule& rule : action_rules())
        if (rule.action == action)
            return &rule;
    return nullptr;
}

const action_rule& rule_of_keyword(std::string_view keyword) {
    for (const action_rule& rule : action_rules())
        if (equal_ignoring_case(keyword, rule.keyword))
            return rule;
    return *rule_of_action(action_uninstall);
}

std::string usage_text() {
    std::string text = "usage: brennamor_updater ACTION ARGUMENTS... [disable_pipe]\n";
    for (const action_rule& rule : action_rules())
        text += rule.usage;
    text += "PIPE is the path of the launcher's socket; its text from the 30th character on is the game name.\n"
            "Exit codes: 0 done, 1 invalid arguments, 2 no pipe, 3 failed, 4 I/O loop error.\n";
    return text;
}

// The game's name is the pipe name's text after the launcher's prefix.
void take_game_name(command_line& line, argument_reader& read) {
    const std::string& pipe_name = line.pipe_name;
    const std::string game = game_name_of(pipe_name);
    if (quelno::win_utils::utf16_length(game) > max_game_name_length)
        read.note("game name '%s' (from the pipe name) is too long: at most %zu characters", game.c_str(),
                  max_game_name_length);
    else if (!usable_game_name(game))
        read.note("game name '%s' (from the pipe name) is not a folder name", game.c_str());
    else
        process().game_name = game;
}

void read_argument(command_line& line, argument_reader& read, const argument_rule& rule, std::size_t position) {
    const auto set_downloads_folder = [&](const std::string& folder) {
        line.downloads_folder = folder + "/downloads";
        if (line.downloads_folder.size() > max_path_length)
            read.note("downloads folder '%s' is too long", line.downloads_folder.c_str());
    };
    std::string value;
    switch (rule.how) {
    case reading::text:
        read.text(position, rule.name, rule.limit, line.*rule.field);
        return;
    case reading::shortcut_path:
        read.text(position, rule.name, rule.limit, line.shortcut_paths[rule.index]);
        return;
    case reading::app_folder:
        if (read.text(position, rule.name, rule.limit, line.*rule.field))
            set_downloads_folder(line.*rule.field);
        return;
    case reading::port:
        read.port(position, line.port);
        return;
    case reading::port_or_disable_pipe:
        // A launcher that omits the port may put "disable_pipe" in its place; it is
        // then read as the port too, as it always was, rather than refused.
        if (line.arguments.size() > position && equal_ignoring_case(line.arguments[position], "disable_pipe"))
            line.port = parse_number<std::uint16_t>(line.arguments[position]);
        else
            read.port(position, line.port);
        return;
    default:
        break;
    }
    if (!read.text(position, rule.name, rule.limit, value))
        return;
    switch (rule.how) {
    case reading::game_folder:
        set_downloads_folder(value);
        break;
    case reading::download_type:
        line.download = equal_ignoring_case(value, "torrent") ? download_type_torrent : download_type_http;
        break;
    case reading::server: {
        const std::size_t colon = value.find(':');
        line.server_address = value.substr(0, colon);
        line.server_service = colon == std::string::npos ? "http" : value.substr(colon + 1, max_server_service_length);
        break;
    }
    case reading::seeding_reports:
        line.seeding_reports = value == "true";
        break;
    case reading::upload_limit:
        line.upload_limit = parse_number<std::uint32_t>(value);
        break;
    default:
        break;
    }
}

}  // namespace

command_line command_line::parse(std::vector<std::string> given) {
    command_line c;
    c.arguments = std::move(given);
    c.read();
    return c;
}

const std::string& command_line_usage() {
    static const std::string text = usage_text();
    return text;
}

void command_line::read() {
    valid = false;
    UPDATER_LOG_INFO("Updater initialize_options");
    if (arguments.size() < 2) {
        problems = "no action given";
        return;
    }

    UPDATER_LOG_INFO("command line:");
    UPDATER_LOG_INFO("%s", text().c_str());

    argument_reader reader(arguments, problems);
    const action_rule& rule = rule_of_keyword(arguments[1]);
    action = rule.action;
    std::size_t position = 2;
    if (rule.takes_pipe && reader.text(position, "pipe name", max_path_length, pipe_name))
        take_game_name(*this, reader);
    if (rule.takes_pipe)
        ++position;
    for (const argument_rule& argument : *rule.arguments)
        read_argument(*this, reader, argument, position++);
    // A shortcut is made without a launcher: nothing to disable.
    if (!rule.takes_pipe)
        return;

    // A short command line still honours "disable_pipe" wherever it stands, so a
    // run without a launcher reports its bad arguments instead of a pipe error.
    const std::size_t disable_pipe_from = reader.missing() ? 2 : rule.disable_pipe_from;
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
    const action_rule* rule = rule_of_action(action);
    if (rule == nullptr)
        return true;
    for (const path_rule& path : rule->paths) {
        const std::string& value = this->*path.field;
        if (quelno::platform::query_path(value) != path.required) {
            char line[600];
            std::snprintf(line, sizeof line, "%s '%s' is not an existing %s", path.name, value.c_str(),
                          path.required == path_kind::directory ? "folder" : "file");
            problems = line;
            return false;
        }
    }
    return true;
}

}  // namespace brennamor_updater
