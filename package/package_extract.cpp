// Streaming the contents: the stored copy and the LZMA2 decoding loop, both
// feeding the reader's write function in blocks of at most 64 KiB.

#include "package/package_reader.h"
#include "package/package_report.h"

namespace brennamor::package {

namespace {

constexpr std::size_t block_size = contents_block_size;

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

// Hands the decoder's events to the reader, whose handler is private.
class contents_forwarder final : public contents_consumer {
public:
    explicit contents_forwarder(package_reader& reader) : m_reader(reader) {}
    bool on_contents_event(const contents_event& event) override { return m_reader.on_contents_event(event); }

private:
    package_reader& m_reader;
};

package_install_error_code package_reader::extract_compressed() {
    contents_forwarder forwarder(*this);
    m_contents_ended = false;
    if (decode_contents(m_file.get(), m_offset, m_files_header_offset, forwarder) == decode_start::no_memory) {
        package_error("cannot reserve memory to decode package %s", m_path);
        m_error = installation_error_extraction;
        return installation_error_extraction;
    }
    if (m_error != installation_success || !m_contents_ended)
        return installation_error_extraction;
    return finish_contents();
}

// The reader's side of decoding: progress after every read, the write
// function for every block, and the errors each event stands for.
bool package_reader::on_contents_event(const contents_event& event) {
    switch (event.kind) {
    case contents_event::input_read:
        return advance_to(event.offset);
    case contents_event::input_failed:
        package_error("cannot read from file %s", m_path);
        m_error = installation_error_read_data;
        return false;
    case contents_event::output:
        if (write(event.data, event.size) < event.size || m_error != installation_success) {
            package_error("error during writing");
            return false;
        }
        return true;
    case contents_event::stream_end:
        m_contents_ended = true;
        return false;
    case contents_event::data_error:
        package_error("package %s is corrupted( contents can't be decoded )!", m_path);
        m_error = installation_error_extraction;
        return false;
    }
    return false;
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
                                           const signature_verifier& verify, const strong_policy* strong) {
    package_reader reader(package_path, &get_callback, &progress, &error, verify, strong);
    if (reader.error_code() != installation_success)
        return reader.error_code();
    return reader.extract();
}

}  // namespace brennamor::package
