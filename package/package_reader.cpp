/*
 * Opens a package and streams its contents to per-file consumers. The constructor runs open(),
 * which checks the fixed header, reads the files header from the package's tail and decodes it
 * when compressed, verifies its signature (and the strong block under a policy), parses the files
 * table and seeks back to the contents. Any failure there closes the stream so extraction is
 * refused. During extraction read() fetches raw bytes up to the files header. write() splits each
 * decoded block across files in table order, asking the host for a consumer as each file starts
 * and checking its CRC when it completes; m_error, m_offset and the current file's state carry
 * across calls.
 */
#include "package/package_reader.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "package/bcj_x86.h"
#include "package/lzma_raw.h"
#include "package/package_report.h"
#include "package/strong_signature.h"
#include "quelno/platform/file_stream.h"

namespace brennamor::package {

// The default verifier is the quelno crypt library's signature check.
signature_verifier publisher_verifier() { return quelno::crypt::verify_sign; }

package_reader::package_reader(const char* package_path, const get_decompress_callback* get_callback,
                               const progress_callback* progress, const error_callback* error,
                               const signature_verifier& verify, const strong_policy* strong)
    : m_path(package_path), m_get_callback(get_callback), m_progress_callback(progress), m_error_callback(error) {
    m_progress.type = progress_type_package;
    // A failure is kept in m_error and the stream dropped, so extract() refuses to run.
    m_error = open(verify, strong);
    if (m_error != installation_success)
        m_file.reset();
}

package_reader::~package_reader() = default;

// Logs the formatted message and returns code, so error paths can return fail(...) in one step.
package_install_error_code package_reader::fail(package_install_error_code code, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    vpackage_error(format, arguments);
    va_end(arguments);
    return code;
}

// Callers test the result for emptiness, so a missing host callback is served as a static empty
// one instead of a null reference.
const error_callback& package_reader::retry_callback() const noexcept {
    static const error_callback none;
    return m_error_callback != nullptr ? *m_error_callback : none;
}

// Order matters: the signature covers the decoded files header, so it is read before verification,
// and the table is parsed only after the signature passes. Rewinding comes last because the
// earlier steps leave the stream at the package's tail.
package_install_error_code package_reader::open(const signature_verifier& verify, const strong_policy* strong) {
    fixed_header header;
    std::uint64_t length = 0;
    if (const package_install_error_code error = open_file(); error != installation_success)
        return error;
    if (const package_install_error_code error = read_fixed_header(header); error != installation_success)
        return error;
    if (const package_install_error_code error = locate_files_header(length); error != installation_success)
        return error;
    if (const package_install_error_code error = load_files_header(header, length); error != installation_success)
        return error;
    if (!verify_signature(header, verify))
        return installation_error_signature;
    if (strong != nullptr && !check_strong_signature(*strong, length))
        return installation_error_signature;
    if (const package_install_error_code error = parse_files_table(); error != installation_success)
        return error;
    return rewind_to_contents();
}

// Keeps reopening while the host answers yes to error_code_open; with no host callback the first
// failure is final.
package_install_error_code package_reader::open_file() {
    const error_callback& retry = retry_callback();
    for (;;) {
        m_file.reset(quelno::platform::open_stream(m_path, "rb"));
        if (m_file)
            return installation_success;
        if (!retry || !retry(error_code_open))
            return fail(installation_error_open_package, "cannot open file %s", m_path);
    }
}

// The magic is read alone so that a short or foreign file gets its own error before the 267 fixed
// bytes are required.
package_install_error_code package_reader::read_fixed_header(fixed_header& header) {
    std::uint8_t magic[4];
    if (std::fread(magic, 1, sizeof magic, m_file.get()) != sizeof magic)
        return fail(installation_error_read_magic, "cannot read from file %s", m_path);
    if (load_u32(magic) != package_magic)
        return fail(installation_error_not_a_package, "file %s is not a Brennamor package!", m_path);
    std::uint8_t header_bytes[fixed_header_size];
    if (std::fread(header_bytes, 1, sizeof header_bytes, m_file.get()) != sizeof header_bytes)
        return fail(installation_error_read_header, "package %s is corrupted( can't read header )!", m_path);
    header.parse(header_bytes);
    m_compressed = header.compressed;
    m_files_header_offset = header.files_header_offset;
    return installation_success;
}

// The package's length, checked against where the files header claims to start.
package_install_error_code package_reader::locate_files_header(std::uint64_t& length) {
    length = 0;
    if (!quelno::platform::stream_file_size(m_file.get(), length))
        return fail(installation_error_truncated, "package %s is corrupted( file is truncated )!", m_path);
    // Written so that an offset near 2^64 cannot wrap around the comparison.
    if (length < 4 || m_files_header_offset > length - 4)
        return fail(installation_error_truncated, "package %s is corrupted( file is truncated )!", m_path);
    // A files header inside the fixed header would make the contents' length negative.
    if (m_files_header_offset < data_start_offset ||
        !quelno::platform::seek_stream(m_file.get(), m_files_header_offset))
        return fail(installation_error_seek_header, "package %s is corrupted( can't seek for header )!", m_path);
    // The stream is left at the files header for load_files_header to read.
    return installation_success;
}

// The files header, read from the end of the package and decoded when compressed.
package_install_error_code package_reader::load_files_header(const fixed_header& header, std::uint64_t length) {
    // With length 1100 and offset 1000 there are 100 packed bytes. A size of 65536 or more is
    // refused before allocating, which also keeps the stored copy within the 65536-byte buffer.
    const std::uint64_t packed_size = length - m_files_header_offset;
    if (packed_size >= files_header_capacity)
        return fail(installation_error_header_too_big, "package %s is corrupted( header exceeds 65536 bytes )!", m_path);

    allocated_buffer packed;
    if (!packed.allocate(packed_size) ||
        std::fread(packed.data(), 1, static_cast<std::size_t>(packed_size), m_file.get()) != packed_size)
        return fail(installation_error_read_files_header, "package %s is corrupted( can't read files header )!", m_path);
    if (!m_files_header.allocate(files_header_capacity))
        return fail(installation_error_read_files_header, "package %s is corrupted( can't read files header )!", m_path);
    if (m_compressed) {
        // The fixed header's u16 size is passed as the output limit, and the returned count is
        // taken as the header's size.
        m_files_header_size = decode_lzma2_buffer(packed.data(), static_cast<std::size_t>(packed_size),
                                                  m_files_header.data(), header.files_header_size,
                                                  files_header_dictionary_property);
    } else {
        std::memcpy(m_files_header.data(), packed.data(), static_cast<std::size_t>(packed_size));
        m_files_header_size = static_cast<std::size_t>(packed_size);
    }
    return installation_success;
}

package_install_error_code package_reader::parse_files_table() {
    // Each parse failure maps to its own code and message; any code not listed falls to the
    // names-count mismatch.
    switch (m_files.parse(m_files_header.data(), m_files_header_size)) {
    case installation_success: break;
    case installation_error_read_files_count:
        return fail(installation_error_read_files_count, "package %s is corrupted( can't read files count )!", m_path);
    case installation_error_files_info:
        return fail(installation_error_files_info,
                    "package %s is corrupted( something wrong with files' info, file is truncated or appended )!", m_path);
    case installation_error_file_names:
        return fail(installation_error_file_names, "package %s is corrupted( file name can't be read to the end )!", m_path);
    default:
        return fail(installation_error_names_count,
                    "package %s is corrupted( files count with file names count mismatch )!", m_path);
    }
    // Sizes that the contents cannot hold are refused now, before any file is written.
    if (m_files.first_misfit(m_compressed, m_files_header_offset - m_data_start) != m_files.count())
        return fail(installation_error_files_info,
                    "package %s is corrupted( something wrong with files' info, file is truncated or appended )!", m_path);
    return installation_success;
}

// Progress counts the absolute file offset up to the files header, so it starts at the data start
// rather than zero.
package_install_error_code package_reader::rewind_to_contents() {
    if (!quelno::platform::seek_stream(m_file.get(), m_data_start)) {
        m_file.reset();
        return fail(installation_error_seek_back, "package %s is corrupted( can't seek back )!", m_path);
    }
    m_offset = m_data_start;
    m_next_file = 0;
    m_progress.total = m_files_header_offset;
    m_progress.current = m_offset;
    return installation_success;
}

// An empty verifier counts as a certificate-store failure, not a pass. Statuses below
// error_signature_mismatch are reported as a verification failure and the rest as a mismatch. Each
// retry re-checks the same bytes.
bool package_reader::verify_signature(const fixed_header& header, const signature_verifier& verify) {
    const error_callback& retry = retry_callback();
    for (;;) {
        const quelno::crypt::error_status status =
            verify ? verify(m_files_header.data(), static_cast<unsigned>(m_files_header_size), header.signature,
                            static_cast<unsigned>(signature_size))
                   : quelno::crypt::error_certificate_store;
        if (status == quelno::crypt::signature_valid)
            return true;
        const unsigned code = status < quelno::crypt::error_signature_mismatch ? error_code_verify_signature
                                                                                : error_code_signature_mismatch;
        if (!retry || !retry(code))
            return false;
    }
}

// Off, passed and absent let the package through; any other result refuses it.
bool package_reader::check_strong_signature(const strong_policy& strong, std::uint64_t length) {
    if (strong.check == strong_policy::mode::off)
        return true;
    strong_block block;
    const strong_result result = check_strong_block(m_file.get(), m_files_header_offset, length, strong, block);
    if (result == strong_result::passed || result == strong_result::absent)
        return true;
    package_error("package %s refused: %s (release \"%s\")", m_path, strong_result_text(result),
                  block.release_version);
    // Goes the way of a signature mismatch: the host tells the launcher and
    // never retries, since the same bytes fail the same way again.
    const error_callback& retry = retry_callback();
    if (retry)
        retry(error_code_signature_mismatch);
    return false;
}

// Reads stop at the files header: with 1000 bytes left and 65536 wanted, got is 1000, and
// extract_stored takes a short block as the end. A short fread is a read error; a full one
// advances offset and progress.
bool package_reader::read(std::uint8_t* out, std::size_t wanted, std::size_t& got) {
    const std::uint64_t remaining = m_files_header_offset - m_offset;
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, remaining));
    got = std::fread(out, 1, count, m_file.get());
    if (got != count) {
        package_error("cannot read from file %s", m_path);
        m_error = installation_error_read_data;
        return false;
    }
    return advance_to(m_offset + got);
}

// The decoder's input_read events arrive here too; a progress callback answering false aborts with
// progress_abort.
bool package_reader::advance_to(std::uint64_t offset) {
    m_offset = offset;
    m_progress.total = m_files_header_offset;
    m_progress.current = m_offset;
    if (m_progress_callback != nullptr && *m_progress_callback && !(*m_progress_callback)(m_progress)) {
        m_error = installation_error_progress_abort;
        return false;
    }
    return true;
}

// Returns size when every byte was placed, including bytes past the last file, which are dropped,
// and 0 on any failure. Example: a 100-byte block with 30 bytes left of the current file, then a
// 0-byte file and a 200-byte file. The 30 complete the first, the empty file starts and completes
// with no bytes, and the last 70 go to the third file, which stays open.
std::size_t package_reader::write(const std::uint8_t* data, std::size_t size) {
    std::size_t offset = 0;
    for (;;) {
        if (!m_in_file && m_next_file >= m_files.count())
            return size;  // bytes after the last file
        if (!m_in_file && !start_file())
            return 0;
        const std::uint64_t rest = m_files.size(m_current_file) - m_delivered;
        const std::size_t available = size - offset;
        if (rest > available)
            return deliver_part(data + offset, available) ? size : 0;
        // The rest of this file is here; the next one starts at once, even with
        // nothing left of the block, so files of length zero complete here too.
        if (!complete_file(data + offset, static_cast<std::size_t>(rest)))
            return 0;
        offset += static_cast<std::size_t>(rest);
    }
}

// m_next_file advances even when the host gives no consumer, so a refused file is not offered
// again. Non-empty files whose names select the x86 branch filter are gathered whole, because
// bcj_x86_decode runs over the complete file before it is handed over.
bool package_reader::start_file() {
    m_current_file = m_next_file++;
    const char* name = m_files.name(m_current_file);
    const std::uint64_t size = m_files.size(m_current_file);
    if (m_get_callback != nullptr && *m_get_callback)
        m_callback = (*m_get_callback)(name, size, retry_callback());
    if (!m_callback) {
        package_error("cannot get decompress callback %s", name);
        m_error = installation_error_no_decompress_callback;
        return false;
    }
    m_delivered = 0;
    m_crc.reset();
    m_in_file = true;
    if (size != 0 && is_bcj_filtered_name(name) && !m_whole_file.allocate(size)) {
        package_error("cannot write to file %s", name);
        m_error = installation_error_write_file;
        return false;
    }
    return true;
}

// A buffered file only accumulates at m_delivered; write() passes parts smaller than the file's
// rest, so the copy stays within the file-sized buffer. A consumer's count is clamped to what was
// offered, so taken never passes size.
bool package_reader::deliver_part(const std::uint8_t* data, std::size_t size) {
    if (m_whole_file) {
        std::memcpy(m_whole_file.data() + m_delivered, data, size);
    } else {
        // A consumer that takes less is asked again for the rest while the host wants a retry.
        std::size_t taken = std::min<std::size_t>(m_callback(data, static_cast<unsigned>(size), false, retry_callback()), size);
        while (taken < size) {
            const error_callback& retry = retry_callback();
            if (!retry || !retry(error_code_write)) {
                package_error("cannot write to file %s", m_files.name(m_current_file));
                m_error = installation_error_write_file;
                return false;
            }
            const unsigned offered = static_cast<unsigned>(size - taken);
            taken += std::min<std::size_t>(m_callback(data + taken, offered, false, retry), offered);
        }
    }
    m_crc.update(data, size);
    m_delivered += size;
    return true;
}

// A buffered file is decoded and handed over in one final call of its whole length; otherwise the
// last piece goes with last set. Either way the consumer must take every byte, and the reader does
// not ask again here. Consumer and in-file state are cleared first, so a failure leaves no file
// open.
bool package_reader::complete_file(const std::uint8_t* data, std::size_t size) {
    const char* name = m_files.name(m_current_file);
    bool written = false;
    if (m_whole_file) {
        std::memcpy(m_whole_file.data() + m_delivered, data, size);
        const std::size_t whole = m_whole_file.size();
        bcj_x86_decode(m_whole_file.data(), whole);
        written = m_callback(m_whole_file.data(), static_cast<unsigned>(whole), true, retry_callback()) == whole;
        m_whole_file.reset();
    } else {
        written = m_callback(data, static_cast<unsigned>(size), true, retry_callback()) == size;
    }
    m_callback = nullptr;
    m_in_file = false;
    if (!written) {
        package_error("cannot write to file %s", name);
        m_error = installation_error_write_file;
        return false;
    }
    // The checksum covers the bytes as decoded, before the branch filter.
    m_crc.update(data, size);
    m_delivered += size;
    // Checked only after a successful hand-over, so on a mismatch the consumer already holds the
    // bytes, but extraction still fails.
    if (m_crc.value() != m_files.crc(m_current_file)) {
        package_error("CRC mismatch for file %s", name);
        m_error = installation_error_crc_mismatch;
        return false;
    }
    return true;
}

}  // namespace brennamor::package
