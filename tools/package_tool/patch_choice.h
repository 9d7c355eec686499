#pragma once
// How each changed file of a release travels: whole, or as one of the
// installer's patch kinds, whichever is smallest once the package's LZMA2 has
// compressed it. Every file gets cheap estimates first (a fast zstd of the new
// file, a fast apatch, or an rbspatch where apatch's window cannot reach);
// only files that a patch helps and that are small enough get the slow,
// stronger makers. Files are worked on in parallel.

#include <cstdint>
#include <string>
#include <vector>

namespace brennamor::package_tool {

enum class delivery { whole, bspatch, rbspatch, apatch };

// "whole", or the kind's name as the install script's patch line names it
// ("bspatch", "rbspatch", "mspatch" for apatch).
const char* script_kind_name(delivery kind);
// For people: "whole", "bspatch", "rbspatch", "apatch".
const char* delivery_name(delivery kind);

struct patch_job {
    std::string old_path, new_path;
    std::uint64_t old_size = 0, new_size = 0;
};

struct considered_delivery {
    delivery kind;
    std::uint64_t packed_estimate;  // bytes in the package, estimated
};

struct file_delivery {
    delivery kind = delivery::whole;
    std::string patch_path;        // the patch made (patch kinds)
    std::uint64_t patch_size = 0;  // its bytes
    std::uint64_t packed_estimate = 0;
    std::vector<considered_delivery> considered;  // in the order tried
};

struct patch_options {
    unsigned threads = 0;                     // 0: every core
    std::uint64_t polish_limit = 32u << 20;   // new files up to this size also get the strong makers
    std::uint64_t bspatch_limit = 16u << 20;  // ... and up to this one a bspatch too
};

// One delivery per job, in the jobs' order; patches are written below
// work_folder. False with a reason when a patch that was chosen cannot be
// made or a file cannot be read.
bool choose_deliveries(const std::vector<patch_job>& jobs, const std::string& work_folder,
                       const patch_options& options, std::vector<file_delivery>& deliveries, std::string& error);

}  // namespace brennamor::package_tool
