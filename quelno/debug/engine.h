#pragma once
// The program-specific answers that the debug module needs: the application's
// name, where report files go, whether to quit quietly. One engine is registered
// per process.

#include <ctime>
#include <functional>

namespace quelno::debug {

// Local time of a report, as the report file names use it.
struct report_time {
    int year, month, day, hour, minute, second, milliseconds;
};

report_time local_report_time() noexcept;

class engine {
public:
    virtual ~engine() = default;
    virtual bool quit_on_error() = 0;
    virtual bool debug_output_enabled() = 0;
    virtual void on_fatal_exit() = 0;
    virtual int error_code() = 0;
    virtual bool reserved_slot_5() = 0;
    virtual void make_report_file_name(char* destination, const report_time& time, const char* suffix,
                                       const char* extension) = 0;
    virtual void before_report(const report_time& time) = 0;
    virtual void save_log_copy(const report_time& time, const char* suffix,
                               const std::function<void(const char*)>& saved) = 0;
    virtual bool has_error_handler() = 0;
    virtual void handle_error(int reserved, const char* text, void* exception_pointers, bool report) = 0;
    virtual const char* dump_library_folder() = 0;
    virtual bool create_folders(const char* path, bool path_is_folder) = 0;
    virtual bool reserved_slot_13() = 0;
    virtual const char* application_name() = 0;
};

// The registered engine; null until the program registers its own.
extern engine* engine_pointer;

}  // namespace quelno::debug
