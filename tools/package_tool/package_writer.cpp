/*
 * Builds a package file in one pass and then rewrites its start. A zeroed fixed area of
 * data_start_offset bytes goes first, then every entry's bytes pass through contents_sink as one
 * stored, solid LZMA2 or segmented stream, while add_file records each entry's size and CRC.
 * files_header turns those records and the names into the files header, and pack_header compresses
 * it before it is appended after the contents. Last, the fixed area is filled with the magic, the
 * header's offset and size, the compression flag and the optional signature, and written over the
 * zeros.
 */
#include "package_writer.h"

#include <lzma.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "package/bcj_x86.h"
#include "package/crc.h"
#include "package/lzma_raw.h"
#include "package/package_format.h"
#include "package_signer.h"
#include "quelno/platform/file_handle.h"
#include "quelno/platform/file_stream.h"
#include "segmented_encoder.h"

namespace brennamor::package_tool {

namespace {

using namespace brennamor::package;

// Lets file_ptr close its stream on every early return; unique_ptr never calls the deleter for a
// null pointer.
struct file_closer {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// 1 MiB is both the size of each read from a source file and the size of the encoder's output
// buffer, so one lzma_code call writes at most this much.
constexpr std::size_t chunk_size = 1 << 20;

// The contents stream: bytes go straight to the file, through the LZMA2
// encoder, or to the segments' encoders.
class contents_sink {
public:
    contents_sink(std::FILE* out, bool compressed) : m_out(out), m_compressed(compressed), m_buffer(chunk_size) {}
    // Only a solid encoder that start reached owns liblzma memory; the stored and segmented modes
    // never touch m_stream.
    ~contents_sink() {
        if (m_started)
            lzma_end(&m_stream);
    }
    contents_sink(const contents_sink&) = delete;
    contents_sink& operator=(const contents_sink&) = delete;

    // Call once before put. Stored when uncompressed, segmented when make.segment_size is nonzero
    // (jobs 0 becomes the processor count, at least 1), otherwise one raw LZMA2 stream with no
    // container.
    bool start(const lzma_options_lzma& options, const make_options& make, std::string& error) {
        if (!m_compressed)
            return true;
        if (make.segment_size != 0) {
            const unsigned jobs = make.jobs != 0 ? make.jobs : std::max(1u, std::thread::hardware_concurrency());
            m_segmented = std::make_unique<segmented_encoder>(m_out, options, static_cast<std::size_t>(make.segment_size), jobs);
            return true;
        }
        const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, const_cast<lzma_options_lzma*>(&options)},
                                       {LZMA_VLI_UNKNOWN, nullptr}};
        // Set before the call so that the destructor still runs lzma_end on whatever the encoder
        // allocated when initialisation fails.
        m_started = true;
        if (lzma_raw_encoder(&m_stream, filters) != LZMA_OK) {
            error = "cannot start the LZMA2 encoder (not enough memory for this dictionary?)";
            return false;
        }
        return true;
    }

    // In solid mode each code call drains at most chunk_size of output to the file, and the loop
    // repeats until liblzma has taken all of data.
    bool put(const std::uint8_t* data, std::size_t size) {
        if (!m_compressed)
            return std::fwrite(data, 1, size, m_out) == size;
        if (m_segmented)
            return m_segmented->put(data, size);
        m_stream.next_in = data;
        m_stream.avail_in = size;
        while (m_stream.avail_in != 0)
            if (!code(LZMA_RUN))
                return false;
        return true;
    }

    // Why the segments' encoders failed, when they did.
    std::string segments_error() const { return m_segmented ? m_segmented->error() : std::string(); }

    // Repeats LZMA_FINISH and writes each buffer of output until LZMA_STREAM_END; without this the
    // stream's tail stays inside the encoder.
    bool finish() {
        if (!m_compressed)
            return true;
        if (m_segmented)
            return m_segmented->finish();
        m_stream.next_in = nullptr;
        m_stream.avail_in = 0;
        for (;;) {
            m_stream.next_out = m_buffer.data();
            m_stream.avail_out = m_buffer.size();
            const lzma_ret result = lzma_code(&m_stream, LZMA_FINISH);
            const std::size_t produced = m_buffer.size() - m_stream.avail_out;
            if ((result != LZMA_OK && result != LZMA_STREAM_END) ||
                std::fwrite(m_buffer.data(), 1, produced, m_out) != produced)
                return false;
            if (result == LZMA_STREAM_END)
                return true;
        }
    }

private:
    // One LZMA_RUN step; anything other than LZMA_OK, or a short write, is a failure.
    bool code(lzma_action action) {
        m_stream.next_out = m_buffer.data();
        m_stream.avail_out = m_buffer.size();
        const lzma_ret result = lzma_code(&m_stream, action);
        const std::size_t produced = m_buffer.size() - m_stream.avail_out;
        return result == LZMA_OK && std::fwrite(m_buffer.data(), 1, produced, m_out) == produced;
    }

    std::FILE* m_out;
    bool m_compressed;
    bool m_started = false;
    lzma_stream m_stream = LZMA_STREAM_INIT;
    std::vector<std::uint8_t> m_buffer;
    std::unique_ptr<segmented_encoder> m_segmented;
};

// One entry as the files header stores it: the byte count and the CRC of the bytes as they enter
// the contents stream.
struct record {
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
};

// The size comes from the file's status before reading, and a source that is not a regular file is
// refused.
bool add_file(contents_sink& sink, const package_entry& entry, record& out, std::string& error) {
    file_ptr in(quelno::platform::open_stream(entry.source_path.c_str(), "rb"));
    quelno::platform::file_status status;
    if (!in || !quelno::platform::status_of(quelno::platform::stream_descriptor(in.get()), status) ||
        status.kind != quelno::platform::file_kind::file) {
        error = "cannot read " + entry.source_path + " (for " + entry.name + ")";
        return false;
    }
    out.size = status.size;
    crc_accumulator crc;
    // The CRC is taken after bcj_x86_encode, so it covers the filtered bytes rather than the file
    // on disk.
    if (is_bcj_filtered_name(entry.name.c_str())) {
        // The filter works on the whole file, the way the reader undoes it.
        if (out.size > UINT32_MAX) {
            error = entry.name + " is too large for the branch filter (4 GiB at most)";
            return false;
        }
        std::vector<std::uint8_t> whole(static_cast<std::size_t>(out.size));
        if (std::fread(whole.data(), 1, whole.size(), in.get()) != whole.size()) {
            error = "cannot read " + entry.source_path;
            return false;
        }
        bcj_x86_encode(whole.data(), whole.size());
        crc.update(whole.data(), whole.size());
        out.crc = crc.value();
        // The comma expression sets error only when put fails, and still yields false.
        return sink.put(whole.data(), whole.size()) || (error = "cannot write the package", false);
    }
    std::vector<std::uint8_t> chunk(chunk_size);
    std::uint64_t done = 0;
    // Reads until the size from the status is reached; a zero-byte read before that means the file
    // shrank.
    while (done < out.size) {
        const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), in.get());
        if (got == 0) {
            error = "cannot read " + entry.source_path + " to its end";
            return false;
        }
        crc.update(chunk.data(), got);
        if (!sink.put(chunk.data(), got)) {
            error = "cannot write the package";
            return false;
        }
        done += got;
    }
    // Catches a file that grew: with 1.5 MiB at status time and 3 MiB now, the second read returns
    // a full 1 MiB and done becomes 2 MiB.
    if (done != out.size) {
        error = entry.source_path + " changed while it was read";
        return false;
    }
    out.crc = crc.value();
    return true;
}

// Layout: a u32 entry count, then one file_record_size slot per record with the size at offset 0
// and the CRC at offset 8, then each name with a NUL in entry order. The names "a.dll" and "b.txt"
// add 12 bytes.
std::vector<std::uint8_t> files_header(const std::vector<package_entry>& entries, const std::vector<record>& records) {
    std::vector<std::uint8_t> header(4 + file_record_size * entries.size());
    store_u32(header.data(), static_cast<std::uint32_t>(entries.size()));
    for (std::size_t i = 0; i < records.size(); ++i) {
        store_u64(header.data() + 4 + file_record_size * i, records[i].size);
        store_u32(header.data() + 4 + file_record_size * i + 8, records[i].crc);
    }
    for (const auto& entry : entries) {
        header.insert(header.end(), entry.name.begin(), entry.name.end());
        header.push_back(0);
    }
    return header;
}

// Uses LZMA2 preset 6 with the files-header dictionary. The buffer is the size plus half plus 1024
// bytes (a 10000-byte header gets 16024), and output that does not fit fails the encode.
bool pack_header(const std::vector<std::uint8_t>& header, bool compressed, std::vector<std::uint8_t>& packed) {
    if (!compressed) {
        packed = header;
        return true;
    }
    lzma_options_lzma options{};
    lzma_lzma_preset(&options, 6);
    options.dict_size = lzma2_dictionary_size(files_header_dictionary_property);
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    packed.resize(header.size() + header.size() / 2 + 1024);
    std::size_t written = 0;
    if (lzma_raw_buffer_encode(filters, nullptr, header.data(), header.size(), packed.data(), &written,
                               packed.size()) != LZMA_OK)
        return false;
    packed.resize(written);
    return true;
}

}  // namespace

// The contents must be finished before the header's offset is known, and the fixed area is filled
// only once the header is built and signed, hence the placeholder and the final seek to 0.
bool write_package(const std::string& output, const std::vector<package_entry>& entries, const make_options& options,
                   std::string& error) {
    lzma_options_lzma lzma_options{};
    if (options.compressed) {
        // lzma_lzma_preset returns true on failure; the extreme flag is ORed into the preset
        // number.
        if (options.preset > 9 || lzma_lzma_preset(&lzma_options, options.preset | (options.extreme ? LZMA_PRESET_EXTREME : 0))) {
            error = "the preset must be 0 to 9";
            return false;
        }
        if (options.dictionary_size != 0)
            lzma_options.dict_size = options.dictionary_size;
        // The reader decodes with a 512 MiB dictionary; a larger one would not decode.
        const std::uint32_t reader_dictionary = lzma2_dictionary_size(contents_dictionary_property);
        // For example, preset 9's 64 MiB passes, while a dictionary_size of 1 GiB or of 1 KiB is
        // refused.
        if (lzma_options.dict_size > reader_dictionary || lzma_options.dict_size < LZMA_DICT_SIZE_MIN) {
            error = "the dictionary must be 4 KiB to 512 MiB";
            return false;
        }
    }
    file_ptr out(quelno::platform::open_stream(output.c_str(), "w+b"));
    if (!out) {
        error = "cannot create " + output;
        return false;
    }
    const std::vector<std::uint8_t> placeholder(data_start_offset, 0);
    if (std::fwrite(placeholder.data(), 1, placeholder.size(), out.get()) != placeholder.size()) {
        error = "cannot write " + output;
        return false;
    }
    std::vector<record> records(entries.size());
    {
        // The sink is finished inside this block, so the position read after it lies just past the
        // last contents byte.
        contents_sink sink(out.get(), options.compressed);
        if (!sink.start(lzma_options, options, error))
            return false;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (!add_file(sink, entries[i], records[i], error)) {
                // A failing segmented put yields only the generic write message, so the encoders'
                // own reason replaces it when there is one.
                if (!sink.segments_error().empty())
                    error = sink.segments_error();
                return false;
            }
        }
        if (!sink.finish()) {
            error = sink.segments_error().empty() ? "cannot finish the contents stream" : sink.segments_error();
            return false;
        }
    }
    const std::vector<std::uint8_t> header = files_header(entries, records);
    std::vector<std::uint8_t> packed;
    // Both the unpacked and the packed header must stay below files_header_capacity.
    if (header.size() >= files_header_capacity || !pack_header(header, options.compressed, packed) ||
        packed.size() >= files_header_capacity) {
        error = "the files table needs 64 KiB or more: fewer files or shorter names";
        return false;
    }
    const std::int64_t files_header_offset = quelno::platform::stream_position(out.get());
    std::vector<std::uint8_t> signature(signature_size, 0);
    // The signature covers the unpacked header with sign_bytes' default hash; an unsigned package
    // keeps signature_size zero bytes.
    if (!options.key_path.empty() && !sign_bytes(options.key_path, header.data(), header.size(), signature, error))
        return false;
    // Magic at 0, header offset at 4, the low 16 bits of the unpacked header size at 12 and 13
    // (least significant first), the compression flag at 14, and the signature at
    // signature_offset.
    std::uint8_t fixed[data_start_offset] = {};
    store_u32(fixed, package_magic);
    store_u64(fixed + 4, static_cast<std::uint64_t>(files_header_offset));
    fixed[12] = static_cast<std::uint8_t>(header.size());
    fixed[13] = static_cast<std::uint8_t>(header.size() >> 8);
    fixed[14] = options.compressed ? 1 : 0;
    std::copy(signature.begin(), signature.end(), fixed + signature_offset);
    // A negative offset means the position could not be read. The packed header lands at that
    // offset, then the start is overwritten and everything is flushed.
    if (files_header_offset < 0 || std::fwrite(packed.data(), 1, packed.size(), out.get()) != packed.size() ||
        std::fseek(out.get(), 0, SEEK_SET) != 0 || std::fwrite(fixed, 1, sizeof fixed, out.get()) != sizeof fixed ||
        std::fflush(out.get()) != 0) {
        error = "cannot write " + output;
        return false;
    }
    return true;
}

}  // namespace brennamor::package_tool
