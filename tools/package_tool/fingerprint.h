#pragma once
// The post-build fingerprint step: writes a text such as "Build 1234" into the
// fingerprint block of an updater executable (its own ELF section), scrambled
// with the key the updater reads it back with. Crash report names then carry
// that build number instead of one counted from the build date.

#include <string>

namespace bpk {

// False with the reason in error (no such section, text longer than the block,
// not a 64-bit ELF file, cannot write).
bool write_fingerprint(const std::string& executable, const std::string& text, std::string& error);

}  // namespace bpk
