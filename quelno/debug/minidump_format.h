/*
 * Packed structures and constants give the byte layout of a minidump: a header whose directory
 * lists typed streams, each found by a size and an offset from the file start. The numbered stream
 * types and the 0x4767 group of Linux text streams go in the type field of a directory entry.
 * Location values link records to each other, such as a thread's context or a module's name and
 * CodeView record. The static asserts pin each record's size, so that writer and reader agree byte
 * for byte.
 */
#pragma once
// The minidump file's records as crash tools read them on Linux (x86-64): what
// the crash path writes and what the offline tools read back.

#include <cstddef>
#include <cstdint>

namespace quelno::debug::minidump_format {

constexpr std::uint32_t signature_mdmp = 0x504D444D;  // "MDMP"
constexpr std::uint32_t format_version = 0xA793;
constexpr std::uint32_t stream_thread_list = 3;
constexpr std::uint32_t stream_module_list = 4;
constexpr std::uint32_t stream_memory_list = 5;
constexpr std::uint32_t stream_exception = 6;
constexpr std::uint32_t stream_system_info = 7;
constexpr std::uint32_t stream_misc_info = 15;
constexpr std::uint32_t misc_info_has_process_id = 1;
constexpr std::uint32_t stream_linux_proc_status = 0x47670003;
constexpr std::uint32_t stream_linux_lsb_release = 0x47670005;
constexpr std::uint32_t stream_linux_command_line = 0x47670006;
constexpr std::uint32_t stream_linux_auxv = 0x47670008;
constexpr std::uint32_t stream_linux_maps = 0x47670009;
constexpr std::uint16_t architecture_amd64 = 9;
constexpr std::uint32_t platform_linux = 0x8201;
constexpr std::uint32_t codeview_elf_build_id = 0x4270454C;  // "BpEL"
// x86-64 context with the control, integer, segment and floating-point parts.
constexpr std::uint32_t context_amd64_full = 0x0010000F;
constexpr std::size_t context_amd64_size = 1232;
// Where the context holds rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi, r8 to r15 and
// rip, 8 bytes each in that order.
constexpr std::size_t context_amd64_integer_offset = 120;

#pragma pack(push, 4)
// rva is an offset from the start of the file, not an address in the crashed process; size counts
// the bytes found there.
struct location {
    std::uint32_t size;
    std::uint32_t rva;
};
// directory_rva points at stream_count directory_entry records.
struct header {
    std::uint32_t signature;
    std::uint32_t version;
    std::uint32_t stream_count;
    std::uint32_t directory_rva;
    std::uint32_t checksum;
    std::uint32_t time_stamp;
    std::uint64_t flags;
};
struct directory_entry {
    std::uint32_t type;
    location where;
};
// start is the address the bytes had in the process; memory says where their copy lies in the
// file.
struct memory_descriptor {
    std::uint64_t start;
    location memory;
};
struct thread_record {
    std::uint32_t id;
    std::uint32_t suspend_count;
    std::uint32_t priority_class;
    std::uint32_t priority;
    std::uint64_t environment_block;
    memory_descriptor stack;
    location context;
};
struct system_info {
    std::uint16_t architecture;
    std::uint16_t level;
    std::uint16_t revision;
    std::uint8_t processors;
    std::uint8_t product_type;
    std::uint32_t major_version;
    std::uint32_t minor_version;
    std::uint32_t build;
    std::uint32_t platform;
    std::uint32_t csd_version_rva;
    std::uint16_t suite_mask;
    std::uint16_t reserved;
    std::uint32_t vendor[3];
    std::uint32_t version_information;
    std::uint32_t feature_information;
    std::uint32_t amd_extended_features;
};
struct module_record {
    std::uint64_t base;
    std::uint32_t size;
    std::uint32_t checksum;
    std::uint32_t time_stamp;
    std::uint32_t name_rva;
    std::uint32_t version_info[13];
    location codeview;
    location misc;
    std::uint64_t reserved0;
    std::uint64_t reserved1;
};
// Only the first parameter_count entries of information carry values.
struct exception_stream {
    std::uint32_t thread_id;
    std::uint32_t alignment;
    std::uint32_t code;
    std::uint32_t flags;
    std::uint64_t record;
    std::uint64_t address;
    std::uint32_t parameter_count;
    std::uint32_t unused;
    std::uint64_t information[15];
    location context;
};
struct misc_info {
    std::uint32_t size;
    std::uint32_t flags;
    std::uint32_t process_id;
    std::uint32_t create_time;
    std::uint32_t user_time;
    std::uint32_t kernel_time;
};
#pragma pack(pop)
// pack(4) keeps 8-byte fields from being padded to 8. In module_record, reserved0 lies at offset
// 92, which natural alignment would push to 96, making the record 112 bytes instead of 108.
static_assert(sizeof(header) == 32);
static_assert(sizeof(thread_record) == 48);
static_assert(sizeof(system_info) == 56);
static_assert(sizeof(module_record) == 108);
static_assert(sizeof(exception_stream) == 168);

}  // namespace quelno::debug::minidump_format
