/*
 * Writes a bspatch file. It maps both files and refuses either one above bsdiff_largest_input. It
 * then sorts the old file with every processor (threads 0) and writes the new file's length in 4
 * bytes, lowest byte first, followed by one bsdiff body. The output goes through
 * replacing_output's open, write and commit.
 */
#include "bspatch_maker.h"

#include <vector>

#include "bsdiff_maker.h"
#include "mapped_input.h"
#include "replacing_output.h"

namespace brennamor::patch_tools {

bool make_bspatch(const std::string& old_path, const std::string& new_path, const std::string& patch_path,
                  std::string& error) {
    mapped_input old_file, new_file;
    if (!old_file.open(old_path, error) || !new_file.open(new_path, error))
        return false;
    if (old_file.size() > bsdiff_largest_input || new_file.size() > bsdiff_largest_input) {
        error = "bspatch handles files below 2 GiB; use rbspatch";
        return false;
    }
    bsdiff_index index;
    if (!index.build(old_file.data(), static_cast<std::size_t>(old_file.size()), 0)) {
        error = "cannot sort the old file (out of memory?)";
        return false;
    }
    std::vector<std::uint8_t> patch(4);
    for (int i = 0; i < 4; ++i)
        patch[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(new_file.size() >> (8 * i));
    index.make_body(new_file.data(), static_cast<std::size_t>(new_file.size()), patch);
    replacing_output out;
    return out.open(patch_path, error) && out.write(patch.data(), patch.size(), error) && out.commit(error);
}

}  // namespace brennamor::patch_tools
