/*
 * Yields the build number. The post-build step replaces the block in the fingerprint section.
 * build_fingerprint reads the block through volatile and compares it with the template; it then
 * returns either the unfingerprinted text or each byte XOR the key. build_number_from parses
 * "Build N", else counts days from the compiler date, and build_number caches the result in an
 * atomic.
 */
#include "quelno/debug/build_number.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace quelno::debug {

namespace {

// The template that the block is built with; a fingerprinted executable has
// the text XOR the key in the block instead.
#define QUELNO_FINGERPRINT_TEMPLATE                                                                        \
    {0x51, 0x75, 0x65, 0x6C, 0x6E, 0x6F, 0x20, 0x66, 0x69, 0x6E, 0x67, 0x65, 0x72, 0x70, 0x72, 0x69, \
     0x6E, 0x74, 0x20, 0x74, 0x65, 0x6D, 0x70, 0x6C, 0x61, 0x74, 0x65, 0x20, 0x76, 0x31, 0x2E, 0x30}

// A copy outside the section, so the comparison always has the unmodified template to test
// against.
constexpr unsigned char fingerprint_template[fingerprint_size] = QUELNO_FINGERPRINT_TEMPLATE;

// -1 marks "not yet computed"; build_number computes again while the stored value is negative.
std::atomic<int> g_build_number{-1};

}  // namespace

}  // namespace quelno::debug

// Read through volatile so the compiler cannot fold it into the template.
extern "C" __attribute__((section(".quelno_fingerprint"), used))
const volatile unsigned char quelno_fingerprint_block[quelno::debug::fingerprint_size] = QUELNO_FINGERPRINT_TEMPLATE;

namespace quelno::debug {

void build_fingerprint(char* destination, std::size_t size) noexcept {
    if (size == 0)
        return;
    unsigned char block[fingerprint_size];
    // Copied byte by byte so that each read goes through the volatile object.
    for (std::size_t i = 0; i < fingerprint_size; ++i)
        block[i] = quelno_fingerprint_block[i];
    if (std::memcmp(block, fingerprint_template, fingerprint_size) == 0) {
        std::snprintf(destination, size, "%s", unfingerprinted_text);
        return;
    }
    std::size_t i = 0;
    // Stops at 32 bytes or one short of the destination, leaving room for the terminator; with
    // size 8, only 7 bytes are decoded.
    for (; i < fingerprint_size && i + 1 < size; ++i)
        destination[i] = static_cast<char>(block[i] ^ fingerprint_key);
    destination[i] = '\0';
}

long day_count(int day, int month, int year) noexcept {
    static constexpr int month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const long y = year - 1;
    // Days in the whole years before year. For 6 January 2012, y is 2011: 734015 + 502 - 20 + 5 =
    // 734502, and the return adds 6 - 1, giving 734507.
    long days = y * 365 + y / 4 - y / 100 + y / 400;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // Month 0, which an unmatched month name leaves, adds no months; months past 12 stop after
    // December.
    for (int m = 1; m < month && m <= 12; ++m)
        days += month_days[m - 1] + (m == 2 && leap ? 1 : 0);
    return days + day - 1;
}

int build_number_from(const char* fingerprint, const char* build_date) noexcept {
    int number = 0;
    if (fingerprint != nullptr && std::sscanf(fingerprint, "Build %d", &number) == 1)
        return number;
    static constexpr const char* months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char month_name[16] = "";
    int day = 0;
    int year = 0;
    // __DATE__ pads a one-digit day with a space, which %d skips.
    if (build_date == nullptr || std::sscanf(build_date, "%15s %d %d", month_name, &day, &year) != 3)
        return 0;
    int month = 0;
    for (int i = 0; i < 12; ++i)
        if (std::strcmp(month_name, months[i]) == 0)
            month = i + 1;
    // For example, "Dec 19 2013" gives 735220 - 734507 = 713.
    return static_cast<int>(day_count(day, month, year) - day_count(6, 1, 2012));
}

int build_number() noexcept {
    int number = g_build_number.load();
    if (number >= 0)
        return number;
    char fingerprint[64];
    // 64 bytes hold the 32 decoded bytes, or the unfingerprinted text, with its terminator.
    build_fingerprint(fingerprint, sizeof fingerprint);
    number = build_number_from(fingerprint, __DATE__);
    g_build_number.store(number);
    return number;
}

}  // namespace quelno::debug
