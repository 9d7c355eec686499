#pragma once
// An output file of the patch tools, written under a temporary name beside
// its target and renamed over it only when complete, so that a failed run
// never leaves a half file under the target's name, and the target may be
// one of the inputs. Written with write(): a full disk is an error with its
// reason, never a fault, and the temporary goes with this object.

#include <cstddef>
#include <string>

#include "quelno/platform/replacing_file.h"

namespace brennamor::patch_tools {

class replacing_output {
public:
    // mode: the permission bits the result gets; by default a new file's.
    bool open(const std::string& target, std::string& error,
              int mode = quelno::platform::default_file_mode);
    bool write(const void* data, std::size_t size, std::string& error);
    // Syncs and renames over the target.
    bool commit(std::string& error);

private:
    std::string m_target;
    quelno::platform::replacing_file m_file;
};

}  // namespace brennamor::patch_tools
