// Contents streams cut into independent segments by dictionary resets: the
// chunk-header walk that finds them, and decoding them side by side, which
// must hand on what one pass would, damage included, and stop when asked.

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "contents_capture.h"
#include "package/installer_allocator.h"
#include "package/lzma2_segments.h"
#include "package/package_format.h"
#include "package/package_reader.h"
#include "package/package_report.h"
#include "package_builder.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace brennamor::package;
using namespace brennamor::testing;
using test_support::write_file;

// Reads from the vector by reference, so the vector must outlive the returned function. offset is
// checked before the subtraction, so reads out of range return false instead of wrapping.
read_at_function memory_source(const std::vector<std::uint8_t>& bytes) {
    return [&bytes](std::uint64_t offset, std::uint8_t* out, std::size_t size) {
        if (offset > bytes.size() || bytes.size() - offset < size)
            return false;
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), size, out);
        return true;
    };
}

segment_walk walk(const std::vector<std::uint8_t>& stream, std::vector<lzma2_segment>& segments,
                  const lzma2_segment_limits& limits = {}) {
    // Walks the whole stream, from 0 to its size.
    return find_lzma2_segments(memory_source(stream), 0, stream.size(), limits, segments);
}

// Text that compresses (LZMA chunks) followed by noise that does not (stored chunks).
std::vector<std::uint8_t> mixed_contents(std::size_t size) {
    // The first half repeats the line, cut to size / 2, and the rest is pattern noise: for 300000
    // that is 150000 text bytes, then 150000 noise bytes.
    std::vector<std::uint8_t> bytes;
    const std::string line = "texture atlas 17 mip 4 offset 0x3f00 size 512x512\n";
    while (bytes.size() < size / 2)
        bytes.insert(bytes.end(), line.begin(), line.end());
    bytes.resize(size / 2);
    const std::vector<std::uint8_t> noise = pattern(size - bytes.size(), 7);
    bytes.insert(bytes.end(), noise.begin(), noise.end());
    return bytes;
}

TEST(lzma2_segment_walk, finds_every_dictionary_reset_and_ends_with_the_end_mark) {
    const std::vector<std::uint8_t> contents = mixed_contents(300000);
    // Cut every 100000 unpacked bytes, this gives three segments: the first all text, the second
    // text then noise, and the third all noise.
    const std::vector<std::uint8_t> stream = lzma2_segmented(contents, 100000);
    std::vector<lzma2_segment> segments;
    ASSERT_EQ(walk(stream, segments), segment_walk::found);
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(segments[0].begin, 0u);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        EXPECT_EQ(segments[i].unpacked, 100000u) << i;
        if (i > 0) {
            // Segments lie back to back with no gap, and the last one takes in the end mark, so it
            // ends at the stream's size.
            EXPECT_EQ(segments[i].begin, segments[i - 1].end) << i;
        }
    }
    EXPECT_EQ(segments.back().end, stream.size());
    // The noise half is stored: its segment starts with a stored chunk that resets the dictionary.
    EXPECT_EQ(stream[segments[0].begin] & 0xE0, 0xE0);
    EXPECT_EQ(stream[segments[2].begin], 0x01);

    // One solid stream is one segment; limits turn the walk down instead of growing without end.
    ASSERT_EQ(walk(lzma2_raw(contents, 1 << 20), segments), segment_walk::found);
    EXPECT_EQ(segments.size(), 1u);
    lzma2_segment_limits two;
    two.max_segments = 2;
    // Three segments exceed a limit of two.
    EXPECT_EQ(walk(stream, segments, two), segment_walk::too_large);
    lzma2_segment_limits small;
    small.max_unpacked = 99999;
    // Each segment unpacks to 100000 bytes, one over the limit.
    EXPECT_EQ(walk(stream, segments, small), segment_walk::too_large);
}

TEST(lzma2_segment_walk, refuses_what_an_lzma2_decoder_refuses) {
    struct walk_case {
        const char* why;
        std::vector<std::uint8_t> stream;
        segment_walk expected;
    };
    // Hand-built streams: a control byte, for stored chunks two bytes of unpacked size minus one,
    // then the data; 0x00 ends the stream. Properties byte 13 gives lc 4 and lp 1, so lc + lp is
    // 5; 225 lies past the largest properties value, 224.
    const std::vector<walk_case> cases = {
        {"stored byte, end", {0x01, 0, 0, 'x', 0x00}, segment_walk::found},
        {"empty", {}, segment_walk::malformed},
        {"end mark alone", {0x00}, segment_walk::malformed},
        {"no end mark", {0x01, 0, 0, 'x'}, segment_walk::malformed},
        {"first chunk keeps the dictionary", {0x02, 0, 0, 'x', 0x00}, segment_walk::malformed},
        {"reserved control", {0x01, 0, 0, 'x', 0x03, 0x00}, segment_walk::malformed},
        {"LZMA after a reset without properties", {0x01, 0, 0, 'x', 0xA0, 0, 0, 0, 0, 0, 0x00}, segment_walk::malformed},
        {"lc + lp above 4", {0xE0, 0, 0, 0, 0, 9 + 4, 0, 0x00}, segment_walk::malformed},
        {"properties out of range", {0xE0, 0, 0, 0, 0, 225, 0, 0x00}, segment_walk::malformed},
        {"chunk past the end", {0x01, 0, 4, 'x', 0x00}, segment_walk::malformed},
        {"header cut short", {0x01, 0, 0, 'x', 0xE0, 0}, segment_walk::malformed},
        {"two resets", {0x01, 0, 0, 'x', 0x02, 0, 1, 'y', 'z', 0x01, 0, 0, 'w', 0x00}, segment_walk::found},
    };
    for (const auto& c : cases) {
        std::vector<lzma2_segment> segments;
        EXPECT_EQ(walk(c.stream, segments), c.expected) << c.why;
    }
    std::vector<lzma2_segment> segments;
    // In the two-resets stream, x sits at 0-3, a stored chunk without a reset holds y and z at
    // 4-8, w comes with a reset at 9-12, and the end mark is at 13. So the first segment unpacks 3
    // bytes, and the second runs from 9 to 14.
    ASSERT_EQ(walk(cases.back().stream, segments), segment_walk::found);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].unpacked, 3u);
    EXPECT_EQ(segments[1].begin, 9u);
    EXPECT_EQ(segments[1].end, 14u);
    // A chunk that leaves no room for the end mark would make the decoder read past the contents.
    EXPECT_EQ(find_lzma2_segments(memory_source(cases.back().stream), 0, 13, {}, segments), segment_walk::malformed);
}

class segmented_decoding_test : public ::testing::Test {
protected:
    // The stream where a package holds it, with some files-header bytes after it.
    std::string write_stream(const std::vector<std::uint8_t>& stream) {
        // Filler of 0x5A before the stream puts it at its package offset, and 0xA5 after it means
        // a decoder that runs past the end meets nonzero bytes, not a 0x00 end mark.
        std::vector<std::uint8_t> bytes(data_start_offset, 0x5A);
        bytes.insert(bytes.end(), stream.begin(), stream.end());
        bytes.insert(bytes.end(), 40, 0xA5);
        // count gives each call its own file, so captures within one test do not overwrite one
        // another.
        const std::string path = folder + "/s" + std::to_string(++count);
        write_file(path, bytes);
        return path;
    }

    contents_capture capture(const std::vector<std::uint8_t>& stream, unsigned workers, decode_start expected) {
        contents_capture into;
        const std::string path = write_stream(stream);
        // Checks which start the reader chose for this worker count, then returns what the
        // consumer saw.
        EXPECT_EQ(capture_contents(path, data_start_offset, data_start_offset + stream.size(), workers, into), expected);
        return into;
    }

    test_support::temp_folder temporary;
    // temporary is declared before folder, so it is constructed when folder is initialised from
    // it; swapping the two declarations would read an unconstructed member.
    const std::string folder = temporary.path();
    int count = 0;
};

TEST_F(segmented_decoding_test, hands_on_the_bytes_and_read_offsets_of_one_pass) {
    const std::vector<std::uint8_t> contents = mixed_contents(1500000);
    // 65536 and 300000 give many segments; 1 MiB gives two from 1500000 bytes.
    for (const std::size_t segment_size : {std::size_t{65536}, std::size_t{300000}, std::size_t{1 << 20}}) {
        const std::vector<std::uint8_t> stream = lzma2_segmented(contents, segment_size);
        // One worker always decodes in one pass, which gives the reference that the side-by-side
        // runs are compared against.
        const contents_capture one_pass = capture(stream, 1, decode_start::one_pass);
        EXPECT_EQ(one_pass.bytes, contents);
        EXPECT_EQ(one_pass.ending, contents_event::stream_end);
        // Nine workers is more than the segments at 1 MiB, and the result must still match.
        for (const unsigned workers : {2u, 3u, 4u, 9u})
            EXPECT_TRUE(capture(stream, workers, decode_start::segments) == one_pass) << segment_size << " " << workers;
    }
    // A solid stream takes one pass whatever the workers.
    const contents_capture solid = capture(lzma2_raw(contents, 1 << 20), 4, decode_start::one_pass);
    EXPECT_EQ(solid.bytes, contents);
}

TEST_F(segmented_decoding_test, damage_is_reported_as_one_pass_reports_it) {
    const std::vector<std::uint8_t> contents = mixed_contents(600000);
    // 600000 bytes cut every 150000 give four segments: the first two text, the last two noise.
    const std::vector<std::uint8_t> stream = lzma2_segmented(contents, 150000);
    std::vector<lzma2_segment> segments;
    ASSERT_EQ(walk(stream, segments), segment_walk::found);
    ASSERT_EQ(segments.size(), 4u);
    const std::size_t second = static_cast<std::size_t>(segments[1].begin);
    const std::size_t third = static_cast<std::size_t>(segments[2].begin);
    ASSERT_EQ(stream[third], 0x01);  // noise: stored

    struct damage {
        const char* why;
        std::vector<std::uint8_t> stream;
        enum { fails, decodes, either } outcome = fails;  // decodes: valid, just other contents
    };
    std::vector<damage> damages;
    auto changed = [&](std::size_t at, std::uint8_t value) {
        std::vector<std::uint8_t> copy = stream;
        copy[at] = value;
        return copy;
    };
    damages.push_back({"reserved control byte", changed(second, 0x03)});
    // After the control byte, the fourth header byte is the low byte of the packed size and the
    // second is the low byte of the unpacked size.
    damages.push_back({"packed size of a chunk", changed(second + 4, static_cast<std::uint8_t>(stream[second + 4] ^ 0x10))});
    damages.push_back({"unpacked size of a chunk", changed(second + 2, static_cast<std::uint8_t>(stream[second + 2] ^ 0x01))});
    // A flipped byte inside compressed data may decode to other bytes or fail, so only the
    // agreement between the two decodes is checked.
    damages.push_back({"compressed data", changed(second + 200, static_cast<std::uint8_t>(stream[second + 200] ^ 0xFF)),
                       damage::either});
    // 0x02 keeps the dictionary, so the stream stays valid and decodes to the end, with one reset
    // fewer for the walk to find.
    damages.push_back({"stored chunk that keeps the dictionary", changed(third, 0x02), damage::decodes});
    // Dropping the last 1000 bytes or only the end mark must both end in a data error.
    damages.push_back({"truncated last segment", {stream.begin(), stream.end() - 1000}});
    damages.push_back({"no end mark", {stream.begin(), stream.end() - 1}});
    for (const auto& d : damages) {
        contents_capture one_pass;
        contents_capture side_by_side;
        const std::string path = write_stream(d.stream);
        const std::uint64_t end = data_start_offset + d.stream.size();
        // One worker must choose one pass even for damaged input.
        EXPECT_EQ(capture_contents(path, data_start_offset, end, 1, one_pass), decode_start::one_pass);
        // Two workers may get either start, since damage can stop the walk; only running out of
        // memory is refused.
        EXPECT_NE(capture_contents(path, data_start_offset, end, 2, side_by_side), decode_start::no_memory);
        if (d.outcome != damage::either) {
            EXPECT_EQ(one_pass.ending, d.outcome == damage::fails ? contents_event::data_error : contents_event::stream_end)
                << d.why;
        }
        // Whatever happened, the side-by-side decode must end the same way and hand on the same
        // bytes up to the damage.
        EXPECT_EQ(side_by_side.ending, one_pass.ending) << d.why;
        EXPECT_EQ(side_by_side.bytes, one_pass.bytes) << d.why;
    }
}

TEST_F(segmented_decoding_test, a_consumer_that_stops_gets_nothing_more) {
    const std::vector<std::uint8_t> stream = lzma2_segmented(mixed_contents(2000000), 100000);
    const std::string path = write_stream(stream);
    // 2000000 bytes cut every 100000 make 20 segments for two workers. Stopping after 1 to 40
    // events, the consumer must see exactly the number it allowed, with nothing queued arriving
    // after that.
    for (const std::size_t stop_after : {1u, 2u, 5u, 17u, 40u}) {
        contents_capture stopped;
        stopped.stop_after = stop_after;
        EXPECT_EQ(capture_contents(path, data_start_offset, data_start_offset + stream.size(), 2, stopped),
                  decode_start::segments);
        EXPECT_EQ(stopped.events, stop_after);
    }
}

// Counts the largest block the installer allocator hands out.
class largest_allocation final : public base_allocator {
public:
    // Keeps the largest size asked for; a size of 0 gets one byte so that malloc has a block to
    // return.
    void* allocate(std::uint32_t size) override {
        largest = std::max(largest, size);
        return std::malloc(size == 0 ? 1 : size);
    }
    void deallocate(void* pointer) override { std::free(pointer); }
    std::uint32_t largest = 0;
};

TEST_F(segmented_decoding_test, dictionaries_are_no_larger_than_the_segments) {
    const std::vector<std::uint8_t> contents = mixed_contents(1200000);
    const std::vector<std::uint8_t> stream = lzma2_segmented(contents, 300000);
    largest_allocation allocator;
    // The allocator is installed globally and reset to nullptr before this local one goes out of
    // scope.
    set_installer_allocator(&allocator);
    const contents_capture side_by_side = capture(stream, 2, decode_start::segments);
    // Read before the one-pass run, which raises largest to the package's dictionary size.
    const std::uint32_t segmented_largest = allocator.largest;
    const contents_capture one_pass = capture(stream, 1, decode_start::one_pass);
    set_installer_allocator(nullptr);
    EXPECT_EQ(side_by_side.bytes, contents);
    // Segments of 300000 bytes need a dictionary under 400000 bytes, far below what one pass
    // takes.
    EXPECT_LT(segmented_largest, 400000u);
    EXPECT_GE(allocator.largest, 512u << 20);  // one pass keeps the package's 512 MiB dictionary
}

TEST_F(segmented_decoding_test, the_reader_stops_within_one_progress_step) {
    std::vector<test_file> files = {{"install_package.bsc", pattern(100, 1)}, {"a.bin", mixed_contents(900000)},
                                    {"b.dll", x86_like(300000, 3)}};
    // The package is built from the files, then its contents are replaced by a stream cut every
    // 200000 bytes; the script file comes first.
    package_parts parts = parts_of(files, true);
    parts.contents = lzma2_segmented(contents_of(files), 200000);
    const std::string path = folder + "/p.bpk";
    write_file(path, assemble(parts));
    // Every signature is accepted, so only decoding is under test.
    const signature_verifier accept = [](const void*, unsigned, const void*, unsigned) {
        return quelno::crypt::signature_valid;
    };
    std::map<std::string, std::vector<std::uint8_t>> received;
    const get_decompress_callback get_callback = [&](const char* name, unsigned long long, const error_callback&) {
        // std::map keeps references stable as names are added, so into stays valid while later
        // files come in.
        std::vector<std::uint8_t>& into = received[name];
        return decompress_callback([&into](const void* data, unsigned size, bool, const error_callback&) {
            into.insert(into.end(), static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
            // Returning the full size tells the reader that all the bytes were taken.
            return size;
        });
    };
    std::vector<std::uint64_t> offsets;
    const progress_callback all = [&](const progress_data& p) { offsets.push_back(p.current); return true; };
    EXPECT_EQ(extract_package(path.c_str(), get_callback, all, {}, accept), installation_success);
    for (const auto& file : files)
        EXPECT_EQ(received[file.name], file.bytes) << file.name;
    ASSERT_FALSE(offsets.empty());
    // The last progress report reaches the end of the contents, so every contents byte was
    // accounted for.
    EXPECT_EQ(offsets.back(), data_start_offset + parts.contents.size());

    for (const std::size_t allowed : {1u, 4u, 9u}) {
        std::size_t calls = 0;
        received.clear();
        // Returns false on the allowed-th call, so with 1 the first report already stops the
        // reader.
        const progress_callback stop = [&](const progress_data&) { return ++calls < allowed; };
        // package_reader takes pointers, so the callbacks are locals that outlive reader.
        const get_decompress_callback callback = get_callback;
        package_reader reader(path.c_str(), &callback, &stop, nullptr, accept);
        EXPECT_EQ(reader.extract(), installation_error_extraction);
        EXPECT_EQ(reader.error_code(), installation_error_progress_abort);
        // calls equal to allowed proves that no progress report came after the one that returned
        // false.
        EXPECT_EQ(calls, allowed);
        // b.dll is last in the contents, so a stop this early must leave it unopened or
        // incomplete.
        EXPECT_FALSE(received.count("b.dll") != 0 && received["b.dll"].size() == files[2].bytes.size());
    }
}

}  // namespace
