#pragma once
// The patch kinds of the install script's `patch` command. Each takes the
// source (old) path, the patch path and the target (new) path, reports its
// failures through package_error and gives true when the target was written whole.

#include <cstdint>

#include "package/installer_types.h"
#include "package/patch_appliers.h"

namespace brennamor::package {

// A bsdiff body after a 4-byte target length, applied in memory.
bool apply_bspatch(const char* source, const char* patch, const char* target, const error_callback& on_error);

// Block operations over memory-mapped windows of the source and the patch.
bool apply_rbspatch(rbspatch_progress& progress, const char* source, const char* patch, const char* target,
                    const error_callback& on_error);

// The window length of apply_rbspatch. Tests pass small ones to cross windows
// with small files; any value is rounded up to a whole number of pages.
inline constexpr std::uint64_t rbspatch_view_size = 256u << 20;
bool apply_rbspatch_with_view(rbspatch_progress& progress, const char* source, const char* patch,
                              const char* target, const error_callback& on_error, std::uint64_t view_size);

// Runs the apatch program that sits beside this executable.
bool apply_mspatch(const char* source, const char* patch, const char* target, const error_callback& on_error);

}  // namespace brennamor::package
