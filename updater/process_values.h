#pragma once
// The few values that belong to the process rather than to the updater object.

#include <string>

namespace brennamor_updater {

struct process_values {
    std::string game_name = "brennamor";
    std::string log_folder;
};

process_values& process() noexcept;

}  // namespace brennamor_updater
