/*
 * Drives a crash-reporting shared library loaded at run time. start_crash_reporter opens it from
 * the given folder or the executable's, and looks up every name in crash_reporter_entry_names.
 * Only when all of them are found does it keep the handle and configure the library. Settings and
 * the user message live in g_reporter and are forwarded through the entry points while reporting()
 * holds: mode is 1 and the library is loaded. A load failure raised before a log callback exists
 * is held and logged later.
 */
#include "quelno/debug/crash_reporter.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "quelno/debug/crash.h"
#include "quelno/debug/engine.h"
#include "quelno/debug/report.h"
#include "quelno/logging/log.h"

namespace quelno::debug {

// Index i must name the entry that entry_index value i stands for, since entries[] is filled in
// this order and read through the enum.
const char* const crash_reporter_entry_names[crash_reporter_entry_count] = {
    "BT_CallCppFilter",   "BT_SetUserMessage",  "BT_InstallSehFilter", "BT_SetDialogMessage", "BT_SetAppName",
    "BT_SetReportFormat", "BT_SetFlags",        "BT_SetDumpType",      "BT_SetSupportEMail",  "BT_SetSupportURL",
    "BT_SetSupportServer", "BT_SetAppVersion",  "BT_SetActivityType",  "BT_AddLogFile",       "BT_SetReportFilePath"};

namespace {

enum entry_index : std::size_t {
    entry_call_cpp_filter,
    entry_set_user_message,
    entry_install_seh_filter,
    entry_set_dialog_message,
    entry_set_app_name,
    entry_set_report_format,
    entry_set_flags,
    entry_set_dump_type,
    entry_set_support_email,
    entry_set_support_url,
    entry_set_support_server,
    entry_set_app_version,
    entry_set_activity_type,
    entry_add_log_file,
    entry_set_report_file_path,
};

using text_entry = void (*)(const char*);
using number_entry = void (*)(unsigned);
using no_argument_entry = void (*)();
using dialog_entry = void (*)(int, const char*);
using server_entry = void (*)(const char*, std::uint16_t);

constexpr std::size_t setting_size = 64;
constexpr const char engine_name[] = "Quelno Engine v0.25d0";
constexpr const char dialog_format[] =
    "This is %s crash reporting client. To help the development process, please Submit Bug or save report and "
    "email it manually (button More...).\r\nMany thanks in advance and sorry for the inconvenience.";

// mode 1 lets the reporter load and report, and a load failure sets it to 0. started makes the
// load a one-time attempt, and entries stay null until it succeeds.
struct reporter_state {
    std::atomic<int> mode{1};
    std::atomic<bool> interactive{true};
    std::atomic<bool> started{false};
    std::atomic<bool> no_user_message_yet{true};
    void* library = nullptr;
    void* entries[crash_reporter_entry_count] = {};
    char mailbox[setting_size] = "";
    char help_page[setting_size] = "";
    char upload_endpoint[setting_size] = "";
    std::uint16_t upload_port = 80;
    char version[setting_size] = "";
} g_reporter;

// Function must match the library's real signature: the pointer is only reinterpreted, never
// checked.
template <typename Function>
Function entry(entry_index index) {
    return reinterpret_cast<Function>(g_reporter.entries[index]);
}

bool reporting() noexcept { return g_reporter.mode.load() == 1 && g_reporter.library != nullptr; }

// Longer texts are cut to 63 characters, and null becomes empty.
void copy_setting(char (&destination)[setting_size], const char* text) {
    std::snprintf(destination, sizeof destination, "%s", text != nullptr ? text : "");
}

// The reporter starts before the log exists; its failure waits for the log.
std::atomic<const char*> g_pending_failure{nullptr};

// Without a callback, only the latest failure text is held, so it must outlive this call, as the
// literals passed here do.
void log_bugtrap_failure(const char* text) {
    log_callback_type callback = log_callback.load();
    if (callback == nullptr) {
        g_pending_failure.store(text);
        return;
    }
    if (logging::logging_depth.load() == 0)
        callback("debug:bugtrap", true, false, text);
}

// readlink does not terminate the text, and a failure (-1) leaves an empty folder; cutting at the
// last slash turns /opt/app/bin/game into /opt/app/bin.
void executable_folder(char* folder, std::size_t size) {
    const ssize_t length = ::readlink("/proc/self/exe", folder, size - 1);
    folder[length > 0 ? length : 0] = '\0';
    char* slash = std::strrchr(folder, '/');
    if (slash != nullptr)
        *slash = '\0';
}

void configure() {
    entry<no_argument_entry>(entry_install_seh_filter)();
    // Our handlers go back in front; the library's become the ones a crash
    // hands over to when our report is written.
    install_crash_signal_handlers(true);

    // The dialog names the engine by its first 20 characters.
    char name[21] = {};
    // sizeof engine_name counts the terminator, so for a 21-character name 20 are copied and
    // name[20] stays 0.
    std::memcpy(name, engine_name, sizeof engine_name - 1 < 20 ? sizeof engine_name - 1 : 20);
    char dialog[256];
    std::snprintf(dialog, sizeof dialog, dialog_format, name);
    entry<dialog_entry>(entry_set_dialog_message)(2, dialog);
    entry<text_entry>(entry_set_app_name)(engine_pointer != nullptr ? engine_pointer->application_name() : "");
    entry<text_entry>(entry_set_support_email)(g_reporter.mailbox);
    entry<text_entry>(entry_set_support_url)(g_reporter.help_page);
    entry<server_entry>(entry_set_support_server)(g_reporter.upload_endpoint, g_reporter.upload_port);
    entry<text_entry>(entry_set_app_version)(g_reporter.version);
    entry<number_entry>(entry_set_report_format)(1);
    entry<number_entry>(entry_set_flags)(0x117);
    entry<number_entry>(entry_set_dump_type)(0xFFFFFFFF);
    // The interactive choice is read only here, so set_interactive_session must come before the
    // reporter starts to reach the library.
    entry<number_entry>(entry_set_activity_type)(g_reporter.interactive.load() ? 1 : 2);
}

}  // namespace

// Works both before and after the reporter starts, because configure passes on these copies in
// g_reporter.
void set_crash_report_settings(const crash_report_settings& settings) noexcept {
    copy_setting(g_reporter.mailbox, settings.report_mailbox);
    copy_setting(g_reporter.help_page, settings.help_page);
    copy_setting(g_reporter.upload_endpoint, settings.upload_endpoint);
    g_reporter.upload_port = settings.upload_port;
    copy_setting(g_reporter.version, settings.application_version);
    // A library already configured hears of the change at once.
    if (reporting()) {
        entry<text_entry>(entry_set_support_email)(g_reporter.mailbox);
        entry<text_entry>(entry_set_support_url)(g_reporter.help_page);
        entry<server_entry>(entry_set_support_server)(g_reporter.upload_endpoint, g_reporter.upload_port);
        entry<text_entry>(entry_set_app_version)(g_reporter.version);
    }
}

void start_crash_reporter(const char* folder) {
    // exchange lets only the first call go on, whether or not it loads the library, so a failed
    // start is not retried.
    if (g_reporter.started.exchange(true))
        return;
    if (g_reporter.mode.load() != 1)
        return;
    // Leaves room for a 4096-byte folder, the slash and the library name; snprintf cuts anything
    // longer.
    char path[4096 + sizeof crash_reporter_library_name + 1];
    char own_folder[4096];
    if (folder == nullptr) {
        executable_folder(own_folder, sizeof own_folder);
        folder = own_folder;
    }
    std::snprintf(path, sizeof path, "%s/%s", folder, crash_reporter_library_name);
    // RTLD_NOW resolves the library's symbols at once, so a missing dependency fails here rather
    // than at a call during a crash.
    void* library = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        log_bugtrap_failure("cannot load bugtrap library");
        g_reporter.mode.store(0);
        return;
    }
    // The loop stops at the first missing name; the handle is then closed and library stays null,
    // so reporting() stays false.
    for (std::size_t i = 0; i < crash_reporter_entry_count && g_reporter.mode.load() == 1; ++i) {
        g_reporter.entries[i] = ::dlsym(library, crash_reporter_entry_names[i]);
        if (g_reporter.entries[i] == nullptr)
            g_reporter.mode.store(0);
    }
    if (g_reporter.mode.load() != 1) {
        log_bugtrap_failure("bugtrap library lacks an entry point");
        ::dlclose(library);
        return;
    }
    g_reporter.library = library;
    configure();
}

bool crash_reporting_on() noexcept { return reporting(); }

// exchange hands the held text out once; if there is still no callback, log_bugtrap_failure holds
// it again.
void log_pending_crash_reporter_failure() {
    if (const char* text = g_pending_failure.exchange(nullptr))
        log_bugtrap_failure(text);
}

void set_crash_reporting_on() noexcept { g_reporter.mode.store(1); }

// The first user message starts the reporter. The message counts as set even when no library is
// loaded, which keeps log_description from setting its own.
void set_user_message(const char* text) {
    if (!g_reporter.started.load())
        start_crash_reporter();
    if (reporting())
        entry<text_entry>(entry_set_user_message)(text);
    g_reporter.no_user_message_yet.store(false);
}

bool user_message_set() noexcept { return !g_reporter.no_user_message_yet.load(); }

void add_report_file(const char* path) {
    if (reporting() && path != nullptr)
        entry<text_entry>(entry_add_log_file)(path);
}

// Replaces the flags that configure set.
void set_crash_report_flags() noexcept {
    if (reporting())
        entry<number_entry>(entry_set_flags)(5);
}

bool is_interactive_session() noexcept {
    // Any standard stream on a terminal, or a non-empty display variable, counts as interactive.
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        if (::isatty(fd) == 1)
            return true;
    for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && value[0] != '\0')
            return true;
    }
    return false;
}

void set_interactive_session(bool interactive) noexcept { g_reporter.interactive.store(interactive); }

}  // namespace quelno::debug
