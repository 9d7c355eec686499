#pragma once
// Opens a ".bpk" package, checks it and its signature, and streams its files,
// one after another, to the decompress callbacks that the installer hands out
// by file name. Reads the package once, front to back; writes nothing itself.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>

#include "package/allocated_buffer.h"
#include "package/contents_decoder.h"
#include "package/crc.h"
#include "package/files_table.h"
#include "package/installer_types.h"
#include "package/package_format.h"
#include "quelno/crypt/verify_sign.h"

namespace brennamor::package {

// Decides whether the signature over the decoded files header is the publisher's.
using signature_verifier = std::function<quelno::crypt::error_status(const void* data, unsigned data_size,
                                                                     const void* signature, unsigned signature_size)>;

// The publisher's check through the certificate store in this executable.
signature_verifier publisher_verifier();

struct strong_policy;  // strong_signature.h

class package_reader {
public:
    // Opens and validates the package. On failure error_code() says why and the
    // reader must not extract. The callbacks must outlive the reader. With a
    // strong policy the strong-signature block is checked as it demands, after
    // the files header's signature and before any file is delivered.
    package_reader(const char* package_path, const get_decompress_callback* get_callback,
                   const progress_callback* progress, const error_callback* error,
                   const signature_verifier& verify = publisher_verifier(), const strong_policy* strong = nullptr);
    ~package_reader();
    package_reader(const package_reader&) = delete;
    package_reader& operator=(const package_reader&) = delete;

    package_install_error_code error_code() const noexcept { return m_error; }

    // Streams every file; installation_success or installation_error_extraction
    // (error_code() then holds what went wrong).
    package_install_error_code extract();

    const files_table& files() const noexcept { return m_files; }
    // The decoded files header, the bytes the signature covers.
    const std::uint8_t* files_header_data() const noexcept { return m_files_header.data(); }
    std::size_t files_header_size() const noexcept { return m_files_header_size; }
    bool compressed() const noexcept { return m_compressed; }
    std::uint64_t files_header_offset() const noexcept { return m_files_header_offset; }

private:
    struct file_closer {
        void operator()(std::FILE* file) const noexcept { std::fclose(file); }
    };

    package_install_error_code open(const signature_verifier& verify, const strong_policy* strong);
    package_install_error_code fail(package_install_error_code code, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    // The steps of open, in order.
    package_install_error_code open_file();
    package_install_error_code read_fixed_header(fixed_header& header);
    package_install_error_code locate_files_header(std::uint64_t& length);
    package_install_error_code load_files_header(const fixed_header& header, std::uint64_t length);
    package_install_error_code parse_files_table();
    package_install_error_code rewind_to_contents();
    bool verify_signature(const fixed_header& header, const signature_verifier& verify);
    bool check_strong_signature(const strong_policy& strong, std::uint64_t length);

    // The decoder's input: at most wanted bytes, never past the files header.
    bool read(std::uint8_t* out, std::size_t wanted, std::size_t& got);
    // Moves the read offset after a read and reports it; false when the host stops the run.
    bool advance_to(std::uint64_t offset);
    // The decoder's output; returns how much of the block it took.
    std::size_t write(const std::uint8_t* data, std::size_t size);
    bool start_file();
    bool complete_file(const std::uint8_t* data, std::size_t size);
    bool deliver_part(const std::uint8_t* data, std::size_t size);
    const error_callback& retry_callback() const noexcept;

    package_install_error_code extract_stored();
    package_install_error_code extract_compressed();
    package_install_error_code finish_contents();
    friend class contents_forwarder;
    bool on_contents_event(const contents_event& event);

    decompress_callback m_callback;  // the current file's; empty between files
    files_table m_files;
    std::uint32_t m_next_file = 0;
    std::uint32_t m_current_file = 0;
    bool m_in_file = false;
    crc_accumulator m_crc;
    std::uint64_t m_data_start = data_start_offset;
    std::uint64_t m_files_header_offset = 0;
    std::uint64_t m_offset = 0;
    std::uint64_t m_delivered = 0;
    allocated_buffer m_files_header;
    std::size_t m_files_header_size = 0;
    std::unique_ptr<std::FILE, file_closer> m_file;
    allocated_buffer m_whole_file;  // the current ".exe"/".dll" file, collected for its filter
    const char* m_path;
    const get_decompress_callback* m_get_callback;
    const progress_callback* m_progress_callback;
    const error_callback* m_error_callback;
    package_install_error_code m_error = installation_success;
    bool m_compressed = false;
    bool m_contents_ended = false;  // the contents' end mark was decoded
    progress_data m_progress;
};

// Opens the package and streams all its files: 0, an opening error (1 to 13,
// 21) or 19 for any failure during extraction.
package_install_error_code extract_package(const char* package_path, const get_decompress_callback& get_callback,
                                           const progress_callback& progress, const error_callback& error,
                                           const signature_verifier& verify = publisher_verifier(),
                                           const strong_policy* strong = nullptr);

}  // namespace brennamor::package
