#pragma once
// The updater's answers to the debug module.

#include <cstddef>
#include <cstdint>

#include "quelno/debug/engine.h"

namespace brennamor_updater {

class debug_engine final : public quelno::debug::engine {
public:
    bool quit_on_error() override { return false; }
    bool debug_output_enabled() override { return true; }
    void on_fatal_exit() override {}
    int error_code() override { return m_error_code; }
    bool reserved_slot_5() override { return true; }
    void make_report_file_name(char* destination, const quelno::debug::report_time& time, const char* suffix,
                               const char* extension) override;
    void before_report(const quelno::debug::report_time& time) override;
    void save_log_copy(const quelno::debug::report_time& time, const char* suffix,
                       const std::function<void(const char*)>& saved) override;
    bool has_error_handler() override { return false; }
    void handle_error(int, const char*, void*, bool) override {}
    const char* dump_library_folder() override;
    bool create_folders(const char* path, bool path_is_folder) override;
    bool reserved_slot_13() override { return false; }
    const char* application_name() override { return "brennamor_updater"; }

    int m_error_code = 0;
};

// Registers the engine and prepares the diagnostics; the first step of the process.
void preinitialize_debug();

// "<data folder>/<application>-#<build>_[<suffix>_]YYMMDD-HHMMSS<extension>"
// ("#<build>" without the dash when the application name is empty).
void format_report_file_name(char* destination, std::size_t size, const char* data_folder, const char* application,
                             int build, const quelno::debug::report_time& time, const char* suffix,
                             const char* extension);

// The address that crash reports are posted to ("host" or "host:port"), none
// when text is null or not an address. The port is 80 unless given.
struct crash_upload_address {
    char host[64] = "";
    std::uint16_t port = 80;
};
crash_upload_address crash_upload_address_from(const char* text);

// BRENNAMOR_UPDATER_CRASH_SERVER's address when the variable is set, else the
// build's own (CMake's BRENNAMOR_CRASH_UPLOAD_ADDRESS, empty by default).
crash_upload_address crash_upload_address_for(const char* environment, const char* built_in);

}  // namespace brennamor_updater
