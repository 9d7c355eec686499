#pragma once
// The crash-reporter library: a shared library beside the executable, loaded at
// run time, that collects the report files and texts and sends or saves the
// report after a crash. Without it (or with one of its entry points missing)
// reporting is off, and crashes still leave the log lines, log copy and dump.

#include <cstddef>
#include <cstdint>

namespace quelno::debug {

// The library's file name; it is looked for in the executable's folder.
inline constexpr const char crash_reporter_library_name[] = "libbugtrap.so";
inline constexpr std::size_t crash_reporter_entry_count = 15;
// The entry points, looked up in this order.
extern const char* const crash_reporter_entry_names[crash_reporter_entry_count];

struct crash_report_settings {
    const char* report_mailbox;
    const char* help_page;
    const char* upload_endpoint;
    std::uint16_t upload_port;
    const char* application_version;
};

// Copies the settings (each text cut to 63 characters).
void set_crash_report_settings(const crash_report_settings& settings) noexcept;

// Once: loads the library (from folder, else the executable's folder), looks up
// its entry points and configures it; logs "cannot load bugtrap library" on
// "debug:bugtrap" and turns reporting off when it is missing.
void start_crash_reporter(const char* folder = nullptr);

bool crash_reporting_on() noexcept;

// Logs a failure of the start that came before the log could take it.
void log_pending_crash_reporter_failure();
void set_crash_reporting_on() noexcept;

// The report text that the reporter shows and sends; starts the reporter if needed.
void set_user_message(const char* text);
bool user_message_set() noexcept;

// A file that goes with the report (the log copy, the dump).
void add_report_file(const char* path);

// The flags of a report that is being made now.
void set_crash_report_flags() noexcept;

// A terminal or a graphical session is attached.
bool is_interactive_session() noexcept;
void set_interactive_session(bool interactive) noexcept;

}  // namespace quelno::debug
