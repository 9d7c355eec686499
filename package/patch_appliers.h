#pragma once
// The seam between the install script's `patch` command and the patch kinds.
// The installer holds a table of appliers; a kind whose entry is empty does
// nothing, as an unknown kind does, and the `assert` after it judges the target.

#include "package/installer_types.h"

namespace brennamor::package {

// The two progress records an rbspatch advances while it runs: the delta share
// (type 4, bsdiff blocks) and the copy share (type 5, literal data and source
// copies). ratio is the delta share the script's pre-scan recorded.
struct rbspatch_progress {
    progress_data& delta;
    progress_data& copy;
    const progress_callback& report;
    float ratio;
};

// Each takes the source (old) path, the patch path and the target (new) path;
// true when the target was written whole.
using patch_function = bool (*)(const char* source, const char* patch, const char* target, const error_callback&);
using rbspatch_function = bool (*)(rbspatch_progress& progress, const char* source, const char* patch,
                                   const char* target, const error_callback&);

struct patch_appliers {
    patch_function bspatch = nullptr;
    rbspatch_function rbspatch = nullptr;
    patch_function mspatch = nullptr;
};

// The appliers built into this program.
patch_appliers builtin_patch_appliers() noexcept;

}  // namespace brennamor::package
