#pragma once
// Gives a file being written its final length before the bytes arrive, so that
// a full disk shows at once rather than halfway through, and the file system
// can lay the file out in one piece.

#include <cstdint>
#include <cstdio>

#include "package/installer_types.h"

namespace brennamor::package {

// Sets the length of the file under stream to size. On failure asks on_error
// (code error_code_set_file_size) and tries again while it answers true; when
// it declines, reports "cannot set file size" and gives false. The stream's
// position is put back where it was, or at size if that is smaller.
bool preset_file_size(std::FILE* stream, std::uint64_t size, const error_callback& on_error);

}  // namespace brennamor::package
