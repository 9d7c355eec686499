/*
 * Turns a byte count into a short text with a unit from the string table: at most one decimal, and
 * whole numbers from 100 of a unit upward.
 */
#include "updater/format_size.h"

#include <cstdio>

#include "updater/string_table.h"

namespace brennamor_updater {

namespace {

std::string whole(std::uint64_t value, unsigned unit) {
    char text[128];
    std::snprintf(text, sizeof text, "%d %s", static_cast<int>(value), load_string(unit));
    return text;
}

// The tenth is capped at 9, because its divisors are a tenth of the unit rounded down: 1023 bytes
// over 1 KiB leaves 1023 / 102 = 10, shown as 9.
std::string with_tenth(std::uint64_t value, std::uint64_t tenth, unsigned unit) {
    char text[128];
    std::snprintf(text, sizeof text, "%d.%d %s", static_cast<int>(value), static_cast<int>(tenth > 9 ? 9 : tenth),
                  load_string(unit));
    return text;
}

}  // namespace

std::string format_size(std::uint64_t bytes) {
    constexpr std::uint64_t kib = 1024;
    constexpr std::uint64_t mib = kib * 1024;
    constexpr std::uint64_t gib = mib * 1024;
    if (bytes >= gib)
        return with_tenth(bytes / gib, (bytes % gib) / 107374182, string_gigabytes);
    if (bytes >= 100 * mib)
        return whole(bytes / mib, string_megabytes);
    if (bytes >= mib)
        return with_tenth(bytes / mib, (bytes % mib) / 104857, string_megabytes);
    if (bytes >= 100 * kib)
        return whole(bytes / kib, string_kilobytes);
    if (bytes >= kib)
        return with_tenth(bytes / kib, (bytes % kib) / 102, string_kilobytes);
    return whole(bytes, string_bytes);
}

}  // namespace brennamor_updater
