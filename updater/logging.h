#pragma once
// The updater's side of logging: the per-user log file and the writer that fills it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "quelno/logging/log_file.h"
#include "updater/allocator.h"

namespace brennamor_updater::logging {

// The logger's heap: the C++ runtime's plain allocation, as the installer's.
using std_allocator_wrapper = brennamor_updater::allocator;

// base folder + "/" + game name + "/brennamor_updater[_user].log"
std::string log_file_name(const char* user_suffix, const char* base_folder, const std::string& game_name);

// Once per process: the layout, the writer, the log file (replacing the last
// run's log of the same user) and the debug module's log callback.
void initialize(const char* user_suffix, const char* base_folder);

// The writer of every finished line.
void write_line(int reserved, const char* file, int line, const char* function, const char* channel, int level,
                const char* text, std::size_t length, int position);

// Report lines of the debug module; raw lines carry no prefix. Flushes the log.
void debug_log_callback(const char* channel, bool is_error, bool raw, const char* text);

// The log file, or null before initialize (or when it could not be made).
quelno::logging::log_file* current_log_file() noexcept;

// Lines go to an attached debugger unless this is set.
void set_debug_output_disabled(bool disabled) noexcept;

}  // namespace brennamor_updater::logging
