#pragma once
// Makes "bspatch" files: the new file's length (4 bytes) and one bsdiff body.

#include <string>

namespace brennamor::patch_tools {

bool make_bspatch(const std::string& old_path, const std::string& new_path, const std::string& patch_path,
                  std::string& error);

}  // namespace brennamor::patch_tools
