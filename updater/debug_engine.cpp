#include "updater/debug_engine.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "quelno/debug/fatal.h"
#include "quelno/logging/fs.h"
#include "updater/logging.h"
#include "updater/process_values.h"

namespace brennamor_updater {

namespace {
debug_engine g_engine;
}

void debug_engine::make_report_file_name(char* destination, const quelno::debug::report_time& time,
                                         const char* suffix, const char* extension) {
    // Reports sit beside the log: <log folder>/<game>/reports/<application>_<date>_<time><suffix><extension>
    std::snprintf(destination, 260, "%s/%s/reports/%s_%04d%02d%02d_%02d%02d%02d%s%s", process().log_folder.c_str(),
                  process().game_name.c_str(), application_name(), time.year, time.month, time.day, time.hour,
                  time.minute, time.second, suffix != nullptr ? suffix : "", extension != nullptr ? extension : "");
}

void debug_engine::before_report(const quelno::debug::report_time&) {
    if (quelno::logging::log_file* file = logging::current_log_file())
        file->flush();
}

void debug_engine::save_log_copy(const quelno::debug::report_time& time, const char* suffix,
                                 const std::function<void(const char*)>& saved) {
    quelno::logging::log_file* file = logging::current_log_file();
    if (file == nullptr)
        return;
    char name[260];
    make_report_file_name(name, time, suffix, ".log");
    file->copy_to(name);
    if (saved)
        saved(name);
}

const char* debug_engine::dump_library_folder() {
    static char folder[260];
    if (::getcwd(folder, sizeof folder) == nullptr)
        folder[0] = '\0';
    return folder;
}

bool debug_engine::create_folders(const char* path, bool path_is_folder) {
    logging::std_allocator_wrapper allocator;
    quelno::logging::posix_fs_device device(allocator);
    return device.create_path(path, !path_is_folder);
}

void preinitialize_debug() {
    g_engine.m_error_code = 0;
    quelno::debug::engine_pointer = &g_engine;
    logging::set_debug_output_disabled(!g_engine.debug_output_enabled());
}

}  // namespace brennamor_updater
