#include "updater/logging.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "quelno/debug/crash_reporter.h"
#include "quelno/debug/report.h"
#include "quelno/logging/log.h"
#include "quelno/platform/process.h"
#include "updater/process_values.h"
#include "updater/types.h"

namespace brennamor_updater::logging {

namespace {

// The documents folder as the log may use it: a path, terminator excluded.
constexpr std::size_t max_log_folder_length = max_path_length;

std_allocator_wrapper g_allocator;
quelno::logging::posix_fs_device g_device(g_allocator);
quelno::logging::log_file* g_log_file = nullptr;
bool g_debug_output_disabled = false;
// Asked once: reading the tracer for every line would cost a file open per line.
bool g_traced = false;
bool g_initialized = false;

}  // namespace

std::string log_file_name(const char* user_suffix, const char* base_folder, const std::string& game_name) {
    std::string data_folder = base_folder;
    if (data_folder.empty() || data_folder.back() != '/')
        data_folder += '/';
    data_folder += game_name;
    std::string name = data_folder + "/brennamor_updater";
    if (user_suffix != nullptr && user_suffix[0] != '\0') {
        name += '_';
        name += user_suffix;
    }
    name += ".log";
    return name;
}

void initialize(const char* user_suffix, const char* base_folder) {
    if (g_initialized)
        return;
    g_initialized = true;

    // The user name becomes part of a file name: keep it to one.
    std::string suffix = user_suffix != nullptr ? user_suffix : "";
    for (char& c : suffix)
        if (c == '/')
            c = '_';
    const std::string folder = base_folder != nullptr ? base_folder : "";

    quelno::logging::default_format();
    g_traced = quelno::platform::debugger_attached();
    quelno::logging::set_writer(write_line);

    const std::string name = log_file_name(suffix.c_str(), folder.c_str(), process().game_name);
    // A folder cut to fit would name another folder, perhaps one outside the
    // documents folder: a path too long gets no log, and says so.
    if (folder.size() > max_log_folder_length) {
        std::fprintf(stderr, "brennamor_updater: the log cannot be written under '%s': the folder is longer than %zu bytes\n",
                     folder.c_str(), max_log_folder_length);
    } else if (void* memory = g_allocator.allocate(sizeof(quelno::logging::log_file)); memory != nullptr) {
        g_log_file = new (memory) quelno::logging::log_file(g_device, g_allocator, name.c_str());
        if (!g_log_file->is_open())
            std::fprintf(stderr, "brennamor_updater: the log cannot be written to '%s'\n", name.c_str());
    }

    quelno::debug::log_callback.store(debug_log_callback);
    quelno::debug::log_pending_crash_reporter_failure();
}

void write_line(int, const char*, int, const char*, const char*, int, const char* text, std::size_t length, int) {
    if (!g_debug_output_disabled && g_traced) {
        // While traced, lines also go to stderr, where a debugger shows them.
        std::fwrite(text, 1, length, stderr);
        std::fputc('\n', stderr);
    }
    quelno::logging::log_file* file = g_log_file;
    if (file == nullptr || !file->is_open())
        return;
    std::lock_guard<std::recursive_mutex> guard(file->lock());
    if (length != 0)
        file->write(text, length);
    file->write("\r\n", 2);
}

void debug_log_callback(const char* channel, bool is_error, bool raw, const char* text) {
    const int level = is_error ? quelno::logging::level_error : quelno::logging::level_info;
    const quelno::logging::line_format& format =
        raw ? quelno::logging::raw_format() : quelno::logging::default_format();
    quelno::logging::log(quelno::logging::current_writer(), 0, format, __FILE__, __LINE__, __PRETTY_FUNCTION__,
                         channel, level, "%s", text);
    if (g_log_file != nullptr)
        g_log_file->flush();
}

quelno::logging::log_file* current_log_file() noexcept { return g_log_file; }

void set_debug_output_disabled(bool disabled) noexcept { g_debug_output_disabled = disabled; }

}  // namespace brennamor_updater::logging
