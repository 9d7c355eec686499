/*
 * Supplies the updater's answers to the debug module and prepares crash reporting.
 * preinitialize_debug installs one file-scope engine, hands the crash reporter its settings,
 * including an upload address read from an environment variable or else from the build, and starts
 * it. The engine's other methods are later called by the debug module: report and log-copy names
 * are built under the log folder plus the game name by format_report_file_name, and stay empty
 * while no log folder is known. before_report and save_log_copy flush the current log so reports
 * see all of it.
 */
#include "updater/debug_engine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "quelno/debug/build_number.h"
#include "quelno/debug/crash_reporter.h"
#include "quelno/debug/fatal.h"
#include "quelno/debug/report_files.h"
#include "quelno/logging/fs.h"
#include "updater/logging.h"
#include "updater/process_values.h"

namespace brennamor_updater {

namespace {
debug_engine g_engine;

// Fixed texts passed to the crash reporter in preinitialize_debug.
constexpr const char crash_report_mailbox[] = "crash-reports@brennamor.example";
constexpr const char crash_help_page[] = "https://brennamor.example/support/crash";
constexpr const char application_version[] = "0.25d0";
}  // namespace

// Example: data folder "/d", application "app", build 12, suffix "crash", extension ".log" gives
// "/d/app-#12_crash_YYMMDD-HHMMSS.log"; with an empty suffix, "/d/app-#12_YYMMDD-HHMMSS.log". The
// year keeps only its last two digits, and snprintf cuts the name to size.
void format_report_file_name(char* destination, std::size_t size, const char* data_folder, const char* application,
                             int build, const quelno::debug::report_time& time, const char* suffix,
                             const char* extension) {
    suffix = suffix != nullptr ? suffix : "";
    std::snprintf(destination, size, "%s/%s%s%d%s%s%s%02d%02d%02d-%02d%02d%02d%s", data_folder, application,
                  application[0] != '\0' ? "-#" : "#", build, "_", suffix, suffix[0] != '\0' ? "_" : "",
                  time.year % 100, time.month, time.day, time.hour, time.minute, time.second,
                  extension != nullptr ? extension : "");
}

#ifndef BRENNAMOR_CRASH_UPLOAD_ADDRESS
#define BRENNAMOR_CRASH_UPLOAD_ADDRESS ""
#endif
constexpr const char built_in_crash_upload_address[] = BRENNAMOR_CRASH_UPLOAD_ADDRESS;

crash_upload_address crash_upload_address_from(const char* text) {
    crash_upload_address address;
    if (text == nullptr)
        return address;
    // The last colon splits host from port. "host:8080" gives host "host" and port 8080, and
    // "host" keeps port 80. "host:", "host:0", "host:x" and "host:70000" give no address, as does
    // a host whose length leaves no room for the terminator.
    const char* colon = std::strrchr(text, ':');
    const std::size_t host_length = colon != nullptr ? static_cast<std::size_t>(colon - text) : std::strlen(text);
    if (host_length == 0 || host_length >= sizeof address.host)
        return address;
    if (colon != nullptr) {
        char* end = nullptr;
        const long port = std::strtol(colon + 1, &end, 10);
        if (end == colon + 1 || *end != '\0' || port <= 0 || port > 65535)
            return address;
        address.port = static_cast<std::uint16_t>(port);
    }
    std::memcpy(address.host, text, host_length);
    address.host[host_length] = '\0';
    return address;
}

crash_upload_address crash_upload_address_for(const char* environment, const char* built_in) {
    // Set, even to nothing, the variable wins: a tester can turn a built-in address off.
    return crash_upload_address_from(environment != nullptr ? environment : built_in);
}

void debug_engine::make_report_file_name(char* destination, const quelno::debug::report_time& time,
                                         const char* suffix, const char* extension) {
    // Reports lie in the data folder beside the log. Before the log's folder is
    // known there is nowhere to put them: the name stays empty.
    destination[0] = '\0';
    // The log folder comes from process(), so a report made before it is set gets no file.
    const std::string& base = process().log_folder;
    if (base.empty())
        return;
    char data_folder[260];
    // A slash is added only when the folder lacks one: "/l/" or "/l" with game "g" both give
    // "/l/g".
    std::snprintf(data_folder, sizeof data_folder, "%s%s%s", base.c_str(), base.back() == '/' ? "" : "/",
                  process().game_name.c_str());
    // The destination is taken to hold 260 bytes, the size of save_log_copy's buffer.
    format_report_file_name(destination, 260, data_folder, application_name(), quelno::debug::build_number(), time,
                            suffix, extension);
}

void debug_engine::before_report(const quelno::debug::report_time&) {
    if (quelno::logging::log_file* file = logging::current_log_file())
        file->flush();
}

// saved is called with the copy's name only when the folders were made and the copy succeeded.
void debug_engine::save_log_copy(const quelno::debug::report_time& time, const char* suffix,
                                 const std::function<void(const char*)>& saved) {
    quelno::logging::log_file* file = logging::current_log_file();
    if (file == nullptr || !file->is_open())
        return;
    char name[260];
    make_report_file_name(name, time, suffix, ".log");
    if (name[0] == '\0')
        return;
    // The log's own stream is only flushed; the copy is made with plain system
    // calls, since a crash may have left the heap unusable.
    file->flush();
    if (quelno::debug::make_parent_folders(name) && quelno::debug::copy_file_contents(file->name(), name) && saved)
        saved(name);
}

const char* debug_engine::dump_library_folder() {
    // The buffer is static so the returned pointer outlives the call; each call overwrites it.
    static char folder[260];
    std::error_code error;
    const std::string current = std::filesystem::current_path(error).string();
    // A path longer than the buffer gives no folder rather than a cut one.
    if (error || current.size() >= sizeof folder)
        folder[0] = '\0';
    else
        std::memcpy(folder, current.c_str(), current.size() + 1);
    return folder;
}

bool debug_engine::create_folders(const char* path, bool path_is_folder) {
    logging::std_allocator_wrapper allocator;
    quelno::logging::posix_fs_device device(allocator);
    return device.create_path(path, !path_is_folder);
}

void preinitialize_debug() {
    // The error code is cleared before the engine is registered, so the module never sees a stale
    // value.
    g_engine.m_error_code = 0;
    quelno::debug::engine_pointer = &g_engine;
    // This engine's debug_output_enabled always returns true, so debug output ends up enabled.
    logging::set_debug_output_disabled(!g_engine.debug_output_enabled());

    // Static, so the address is read once and its host buffer stays alive for the rest of the
    // process.
    static const crash_upload_address upload =
        crash_upload_address_for(std::getenv("BRENNAMOR_UPDATER_CRASH_SERVER"), built_in_crash_upload_address);
    quelno::debug::set_crash_report_settings(quelno::debug::crash_report_settings{
        crash_report_mailbox, crash_help_page, upload.host, upload.port, application_version});
    quelno::debug::set_interactive_session(quelno::debug::is_interactive_session());
    quelno::debug::set_crash_reporting_on();
    quelno::debug::start_crash_reporter();
    char fingerprint[64];
    quelno::debug::build_fingerprint(fingerprint, sizeof fingerprint);
}

}  // namespace brennamor_updater
