// Streaming the contents: the stored copy and the LZMA2 decoding loop, both
// feeding the reader's write function in blocks of at most 64 KiB.

#include "package/lzma_raw.h"
#include "package/package_reader.h"
#include "package/package_report.h"

namespace brennamor::package {

namespace {

constexpr std::size_t block_size = 65536;

}  // namespace

package_install_error_code package_reader::extract() {
    if (m_error != installation_success || !m_file)
        return installation_error_extraction;
    return m_compressed ? extract_compressed() : extract_stored();
}

package_install_error_code package_reader::extract_stored() {
    allocated_buffer block;
    if (!block.allocate(block_size))
        return installation_error_extraction;
    for (;;) {
        std::size_t got = 0;
        if (!read(block.data(), block_size, got))
            return installation_error_extraction;
        if (write(block.data(), got) < got || m_error != installation_success) {
            package_error("error during writing");
            return installation_error_extraction;
        }
        if (got < block_size)
            return finish_contents();
    }
}

package_install_error_code package_reader::extract_compressed() {
    lzma2_decoder decoder;
    allocated_buffer in;
    allocated_buffer out;
    if (!in.allocate(block_size) || !out.allocate(block_size) || !decoder.start(contents_dictionary_property)) {
        package_error("cannot reserve memory to decode package %s", m_path);
        m_error = installation_error_extraction;
        return installation_error_extraction;
    }
    lzma_stream& stream = decoder.stream();
    stream.next_out = out.data();
    stream.avail_out = block_size;
    for (;;) {
        if (stream.avail_in == 0 && m_offset < m_files_header_offset) {
            std::size_t got = 0;
            if (!read(in.data(), block_size, got))
                return installation_error_extraction;
            stream.next_in = in.data();
            stream.avail_in = got;
        }
        const bool input_ends = m_offset == m_files_header_offset;
        const std::size_t in_before = stream.avail_in;
        const std::size_t out_before = stream.avail_out;
        const lzma_ret result = decoder.step(input_ends);
        const bool progressed = stream.avail_in != in_before || stream.avail_out != out_before;
        const std::size_t produced = block_size - stream.avail_out;
        if (produced != 0 && (stream.avail_out == 0 || result != LZMA_OK || !progressed)) {
            if (write(out.data(), produced) < produced || m_error != installation_success) {
                package_error("error during writing");
                return installation_error_extraction;
            }
            stream.next_out = out.data();
            stream.avail_out = block_size;
        }
        // The end mark ends the contents; what follows it up to the files header is ignored.
        if (result == LZMA_STREAM_END)
            return finish_contents();
        if (result != LZMA_OK || (!progressed && input_ends)) {
            package_error("package %s is corrupted( contents can't be decoded )!", m_path);
            m_error = installation_error_extraction;
            return installation_error_extraction;
        }
    }
}

// A contents stream that ends before the table's last file is a broken
// package, not a finished installation.
package_install_error_code package_reader::finish_contents() {
    // An empty block completes files of length zero at the end of the table.
    static const std::uint8_t nothing = 0;
    write(&nothing, 0);
    if (m_error != installation_success)
        return installation_error_extraction;
    if (m_in_file || m_next_file < m_files.count()) {
        package_error("package %s is corrupted( contents end before file %s )!", m_path,
                      m_files.name(m_in_file ? m_current_file : m_next_file));
        m_error = installation_error_extraction;
        return installation_error_extraction;
    }
    return installation_success;
}

package_install_error_code extract_package(const char* package_path, const get_decompress_callback& get_callback,
                                           const progress_callback& progress, const error_callback& error,
                                           const signature_verifier& verify) {
    package_reader reader(package_path, &get_callback, &progress, &error, verify);
    if (reader.error_code() != installation_success)
        return reader.error_code();
    return reader.extract();
}

}  // namespace brennamor::package
