#pragma once
// The build number in report file names: from the fingerprint that a post-build
// step writes into the executable ("Build 1234"), else counted in days from
// 6 January 2012 to the build date.

#include <cstddef>

namespace quelno::debug {

inline constexpr std::size_t fingerprint_size = 32;
inline constexpr unsigned char fingerprint_key = 0x5A;
// What a build never fingerprinted reports.
inline constexpr const char unfingerprinted_text[] = "<this build has not been finger printed>";
// The section of the executable that holds the block; the post-build step finds it by name.
inline constexpr const char fingerprint_section[] = ".quelno_fingerprint";

// The fingerprint text (64 bytes with the terminator is enough).
void build_fingerprint(char* destination, std::size_t size) noexcept;

// Computed at the first call, then kept.
int build_number() noexcept;

// The rule itself: fingerprint text and a compiler date text ("Dec 19 2013").
int build_number_from(const char* fingerprint, const char* build_date) noexcept;

// Days from 1 January of year 1 (Gregorian); month 0 counts no months.
long day_count(int day, int month, int year) noexcept;

}  // namespace quelno::debug
