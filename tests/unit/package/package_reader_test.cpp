// The package reader against packages built byte by byte: what opens, what is
// refused with which code, and how the files reach their consumers.

#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "package/installer_allocator.h"
#include "package/package_format.h"
#include "package/package_reader.h"
#include "package/package_report.h"
#include "package_builder.h"
#include "tests/support/temp_folder.h"
#include "tests/support/memory_residency.h"

namespace {

using namespace brennamor::package;
using namespace brennamor::testing;
using test_support::write_file;

// A verifier that reports every signature valid, so tests about other parts of the package open
// without a real signature.
quelno::crypt::error_status accept(const void*, unsigned, const void*, unsigned) { return quelno::crypt::signature_valid; }

// Everything the reader hands out, in order.
struct recorder {
    // Holds "start <name> <size>" for each offer and "<name> <piece>", plus " last" when flagged,
    // for each piece, with the piece size as offered rather than as taken.
    std::vector<std::string> events;
    std::map<std::string, std::vector<std::uint8_t>> files;
    // Counts the pieces flagged last per file; a file delivered whole has exactly 1.
    std::map<std::string, int> last_calls;
    std::string refuse;          // a name to refuse
    unsigned take_at_most = ~0u; // pieces beyond this are taken short

    // The returned callbacks capture this, so the recorder must outlive every use of them.
    get_decompress_callback callback() {
        return [this](const char* name, unsigned long long size, const error_callback&) -> decompress_callback {
            events.push_back(std::string("start ") + name + " " + std::to_string(size));
            // An empty decompress_callback is how a name is refused.
            if (refuse == name)
                return {};
            const std::string file = name;
            // Creates the entry up front, so a file that gets no bytes still appears with an empty
            // vector.
            files[file];
            return [this, file](const void* data, unsigned piece, bool last, const error_callback&) {
                const unsigned taken = std::min(piece, take_at_most);
                events.push_back(file + " " + std::to_string(piece) + (last ? " last" : ""));
                const auto* bytes = static_cast<const std::uint8_t*>(data);
                files[file].insert(files[file].end(), bytes, bytes + taken);
                last_calls[file] += last ? 1 : 0;
                // The return value tells the reader how many bytes were taken; anything under
                // piece is a short take.
                return taken;
            };
        };
    }
};

class package_reader_test : public ::testing::Test {
protected:
    // Every error message the reader sends is collected, so tests can check the exact text.
    void SetUp() override {
        set_error_message_callback([this](const char* text) { messages.push_back(text); });
    }
    // An empty callback unhooks the messages, so a later reader does not write into this destroyed
    // fixture.
    void TearDown() override { set_error_message_callback({}); }

    std::string write_package(const std::vector<std::uint8_t>& bytes) {
        // Each write gets the next name, p1.bpk, p2.bpk and so on; a test that checks a message
        // naming a path depends on how many packages it wrote before.
        const std::string path = folder + "/p" + std::to_string(++count) + ".bpk";
        write_file(path, bytes);
        return path;
    }

    package_install_error_code open_code(const std::vector<std::uint8_t>& bytes) {
        const std::string path = write_package(bytes);
        // Only opening is exercised: no file, progress or error callbacks, and every signature
        // accepted.
        package_reader reader(path.c_str(), nullptr, nullptr, nullptr, accept);
        return reader.error_code();
    }

    package_install_error_code extract(const std::vector<std::uint8_t>& bytes, recorder& into,
                                       const progress_callback& progress = {}, const error_callback& error = {}) {
        const std::string path = write_package(bytes);
        // Runs the whole open-and-extract path through the free function with the recorder's
        // callback.
        return extract_package(path.c_str(), into.callback(), progress, error, accept);
    }

    bool said(const std::string& message) const {
        return std::find(messages.begin(), messages.end(), message) != messages.end();
    }

    // temporary is declared before folder, so it exists when folder is initialised from its path.
    test_support::temp_folder temporary;
    const std::string folder = temporary.path();
    int count = 0;
    std::vector<std::string> messages;
};

std::vector<std::uint8_t> stored_with_header(const std::vector<std::uint8_t>& header) {
    package_parts parts;
    parts.header = header;
    parts.header_size = static_cast<std::uint16_t>(header.size());
    return assemble(parts);
}

TEST_F(package_reader_test, damaged_fixed_parts_are_refused_with_their_codes) {
    const std::vector<std::uint8_t> good = package_of({{"install_package.bsc", pattern(100, 1)}}, false);
    EXPECT_EQ(open_code(good), installation_success);
    // Fewer than four bytes cannot hold the magic at all, while four or more wrong bytes are read
    // and refused as a different kind of file.
    EXPECT_EQ(open_code({}), installation_error_read_magic);
    EXPECT_EQ(open_code({'!', 'b', 'p'}), installation_error_read_magic);
    auto wrong_magic = good;
    // Changing byte 3 spoils the magic while keeping the file at its full length.
    wrong_magic[3] = 'K';
    EXPECT_EQ(open_code(wrong_magic), installation_error_not_a_package);
    // The right magic, but shorter than the fixed header.
    EXPECT_EQ(open_code(std::vector<std::uint8_t>(good.begin(), good.begin() + 270)), installation_error_read_header);
    auto beyond = good;
    // The files header would start 3 bytes before the end, too close for its first 4 bytes.
    store_u64(beyond.data() + 4, good.size() - 3);
    EXPECT_EQ(open_code(beyond), installation_error_truncated);
    store_u64(beyond.data() + 4, ~std::uint64_t{0} - 2);  // would wrap around when 4 is added
    EXPECT_EQ(open_code(beyond), installation_error_truncated);
    auto inside_fixed_header = good;
    // An offset of 100 points back inside the fixed header itself.
    store_u64(inside_fixed_header.data() + 4, 100);
    EXPECT_EQ(open_code(inside_fixed_header), installation_error_seek_header);
    // This package is the eighth one the test wrote, hence p8.
    EXPECT_EQ(messages.back(), "package " + folder + "/p8.bpk is corrupted( can't seek for header )!");
}

TEST_F(package_reader_test, files_header_of_65535_bytes_opens_and_65536_does_not) {
    // One file whose name fills the header: 4 + 16 + name + zero byte.
    const std::string long_name(65535 - 4 - 16 - 1, 'n');
    // 4 + 16 + 65514 + 1 = 65535 bytes, the most the 16-bit size field holds.
    EXPECT_EQ(open_code(stored_with_header(files_header_of({{long_name, {}}}))), installation_success);
    // With one more name byte the header is 65536 bytes, which the 16-bit cast in
    // stored_with_header stores as 0 while all 65536 bytes stay in the file.
    EXPECT_EQ(open_code(stored_with_header(files_header_of({{long_name + "n", {}}}))), installation_error_header_too_big);
}

TEST_F(package_reader_test, files_table_damage_is_refused_with_its_code) {
    // Only a compressed header can decode to fewer than 4 bytes: a stored one
    // that short leaves the file shorter than the header offset + 4.
    package_parts short_count;
    short_count.compressed = true;
    // The encoded header decodes to the three bytes 1, 0, 0: less than the 4-byte file count.
    short_count.header = lzma2_raw({1, 0, 0}, 1 << 16);
    short_count.header_size = 3;
    EXPECT_EQ(open_code(assemble(short_count)), installation_error_read_files_count);
    EXPECT_EQ(open_code(stored_with_header({1, 0, 0})), installation_error_truncated);
    // A good two-file header: the count, two 16-byte records, then "a\0b\0".
    auto header = files_header_of({{"a", {}}, {"b", {}}});
    EXPECT_EQ(open_code(stored_with_header(header)), installation_success);
    // Keeps the count of 2 but only the first record and half of the second.
    auto truncated = std::vector<std::uint8_t>(header.begin(), header.begin() + 4 + 16 + 8);
    EXPECT_EQ(open_code(stored_with_header(truncated)), installation_error_files_info);
    // 16 x 0x10000000 is 0 in 32 bits: the count must not wrap past the check.
    auto huge_count = header;
    store_u32(huge_count.data(), 0x10000000);
    EXPECT_EQ(open_code(stored_with_header(huge_count)), installation_error_files_info);
    auto unended = header;
    // Overwrites the last name's terminating zero, so the final name never ends.
    unended.back() = 'x';
    EXPECT_EQ(open_code(stored_with_header(unended)), installation_error_file_names);
    auto extra_name = header;
    // A third name against a count of two.
    extra_name.insert(extra_name.end(), {'c', 0});
    EXPECT_EQ(open_code(stored_with_header(extra_name)), installation_error_names_count);
    auto missing_name = header;
    // Dropping "b\0" leaves one name against a count of two.
    missing_name.resize(missing_name.size() - 2);
    EXPECT_EQ(open_code(stored_with_header(missing_name)), installation_error_names_count);
}

TEST_F(package_reader_test, sizes_the_contents_cannot_hold_are_refused_before_extraction) {
    const std::vector<test_file> files = {{"install_package.bsc", pattern(10, 1)}, {"data", pattern(1000, 2)}};
    package_parts stored = parts_of(files, false);
    // 900 stored bytes against 10 + 1000 = 1010 in the table.
    stored.contents.resize(900);  // the table says 1010 bytes
    recorder seen;
    EXPECT_EQ(extract(assemble(stored), seen), installation_error_files_info);
    // Refused before any file was offered to the consumer.
    EXPECT_TRUE(seen.events.empty());

    // Sizes that add up past 2^64, and one an LZMA2 stream of this length cannot produce.
    auto header = files_header_of(files);
    // Record i's size sits at 4 + 16 * i: the first file's size becomes 2^64 - 1, so adding the
    // second file's 1000 wraps.
    store_u64(header.data() + 4, ~std::uint64_t{0});
    package_parts compressed = parts_of(files, true);
    compressed.header = lzma2_raw(header, 1 << 16);
    EXPECT_EQ(open_code(assemble(compressed)), installation_error_files_info);
    store_u64(header.data() + 4, std::uint64_t{1} << 40);
    // 2^40 bytes for the first file and 5 for the second.
    store_u64(header.data() + 20, 5);
    compressed.header = lzma2_raw(header, 1 << 16);
    EXPECT_EQ(open_code(assemble(compressed)), installation_error_files_info);
}

TEST_F(package_reader_test, signature_results_map_to_retry_codes) {
    const std::string path = write_package(package_of({{"install_package.bsc", pattern(50, 3)}}, true));
    std::vector<unsigned> asked;
    int verifications = 0;
    // Declining the retry makes the reader give up with the signature error.
    const error_callback decline = [&](unsigned code) { asked.push_back(code); return false; };
    const signature_verifier mismatch = [&](const void*, unsigned, const void*, unsigned) {
        ++verifications;
        return quelno::crypt::error_signature_mismatch;
    };
    {
        // The mismatch reaches the error callback as code 7.
        package_reader reader(path.c_str(), nullptr, nullptr, &decline, mismatch);
        EXPECT_EQ(reader.error_code(), installation_error_signature);
    }
    const signature_verifier no_store = [](const void*, unsigned, const void*, unsigned) {
        return quelno::crypt::error_certificate_store;
    };
    {
        // A certificate-store failure reaches it as code 6.
        package_reader reader(path.c_str(), nullptr, nullptr, &decline, no_store);
        EXPECT_EQ(reader.error_code(), installation_error_signature);
    }
    EXPECT_EQ(asked, (std::vector<unsigned>{7, 6}));

    // A retry runs the verification again; the second attempt succeeds.
    verifications = 0;
    const signature_verifier second_time = [&](const void*, unsigned, const void*, unsigned) {
        // Fails with a hash error on the first call and passes on the second.
        return ++verifications == 1 ? quelno::crypt::error_hash_data : quelno::crypt::signature_valid;
    };
    const error_callback retry = [](unsigned) { return true; };
    package_reader reader(path.c_str(), nullptr, nullptr, &retry, second_time);
    EXPECT_EQ(reader.error_code(), installation_success);
    // Two calls show the retry ran the verifier again rather than reusing the first result.
    EXPECT_EQ(verifications, 2);
}

TEST_F(package_reader_test, the_signature_covers_the_decoded_files_header) {
    const std::vector<test_file> files = {{"install_package.bsc", pattern(50, 3)}, {"x.dll", x86_like(300, 4)}};
    const std::vector<std::uint8_t> expected = files_header_of(files);
    std::vector<std::uint8_t> seen;
    // Copies the data the reader verifies and checks that a 256-byte signature accompanies it.
    const signature_verifier capture = [&](const void* data, unsigned size, const void* signature, unsigned signature_size) {
        seen.assign(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
        EXPECT_EQ(signature_size, 256u);
        EXPECT_NE(signature, nullptr);
        return quelno::crypt::signature_valid;
    };
    for (const bool compressed : {false, true}) {
        const std::string path = write_package(package_of(files, compressed));
        package_reader reader(path.c_str(), nullptr, nullptr, nullptr, capture);
        // In both layouts the verified bytes equal the plain files header, so a compressed header
        // is decoded before it is verified.
        EXPECT_EQ(seen, expected) << compressed;
    }
}

TEST_F(package_reader_test, missing_package_asks_to_retry_then_gives_up) {
    int asked = 0;
    // Code 2 accompanies the failed open; returning true for the first two calls and false for the
    // third gives three attempts.
    const error_callback retry_twice = [&](unsigned code) {
        EXPECT_EQ(code, 2u);
        return ++asked < 3;
    };
    recorder seen;
    const std::string missing = folder + "/missing.bpk";
    EXPECT_EQ(extract_package(missing.c_str(), seen.callback(), {}, retry_twice, accept), installation_error_open_package);
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(messages.back(), "cannot open file " + missing);
}

TEST_F(package_reader_test, files_arrive_whole_in_order_stored_and_compressed) {
    const std::vector<test_file> files = {
        {"install_package.bsc", pattern(1000, 1)}, {"big.bin", pattern(300000, 2)},
        {"game.exe", x86_like(200000, 3)},         {"lib\\sound.dll", x86_like(70000, 4)},
        {"UPPER.EXE", x86_like(5000, 5)},          {"notes.dll.txt", x86_like(5000, 6)},
    };
    for (const bool compressed : {false, true}) {
        recorder seen;
        // The same files run once stored and once compressed.
        EXPECT_EQ(extract(package_of(files, compressed), seen), installation_success) << compressed;
        for (const auto& file : files) {
            // Equality holds for the names the builder filtered as well as for the rest, so the
            // reader undoes exactly the filtering the builder applied.
            EXPECT_EQ(seen.files[file.name], file.bytes) << file.name;
            EXPECT_EQ(seen.last_calls[file.name], 1) << file.name;
        }
        // A filtered file is handed over once, whole.
        EXPECT_NE(std::find(seen.events.begin(), seen.events.end(), "game.exe 200000 last"), seen.events.end());
        EXPECT_NE(std::find(seen.events.begin(), seen.events.end(), "lib\\sound.dll 70000 last"), seen.events.end());
    }
}

TEST_F(package_reader_test, only_lower_case_exe_and_dll_names_are_filtered) {
    // The package holds these bytes unfiltered; a reader that filtered them would change them.
    const std::vector<std::uint8_t> code = x86_like(4000, 9);
    for (const char* name : {"A.EXE", "b.Dll", "exe", "c.exe.bak"}) {
        // parts_of with no bytes only supplies the defaults; the contents and header are then
        // replaced with the raw code and its header.
        package_parts parts = parts_of({{name, {}}}, false);
        // The checksum comes from files_header_of, which goes through contents_of for each name.
        auto header = files_header_of({{name, code}});
        parts.contents = code;
        parts.header = header;
        parts.header_size = static_cast<std::uint16_t>(header.size());
        recorder seen;
        EXPECT_EQ(extract(assemble(parts), seen), installation_success) << name;
        EXPECT_EQ(seen.files[name], code) << name;
    }
}

TEST_F(package_reader_test, zero_length_files_are_offered_and_completed_everywhere) {
    const std::vector<test_file> files = {{"install_package.bsc", pattern(10, 1)},
                                          {"empty1", {}},
                                          {"middle", pattern(20, 2)},
                                          {"empty2.exe", {}},
                                          {"empty3", {}}};
    for (const bool compressed : {false, true}) {
        recorder seen;
        EXPECT_EQ(extract(package_of(files, compressed), seen), installation_success);
        // Every empty file still gets an offer and then one 0-byte piece flagged last, at the
        // start, the middle and the end of the list, and also for a filterable name.
        EXPECT_EQ(seen.events, (std::vector<std::string>{"start install_package.bsc 10", "install_package.bsc 10 last",
                                                         "start empty1 0", "empty1 0 last", "start middle 20",
                                                         "middle 20 last", "start empty2.exe 0", "empty2.exe 0 last",
                                                         "start empty3 0", "empty3 0 last"}))
            << compressed;
    }
    // Only empty files: the compressed contents stream decodes to nothing at all.
    for (const bool compressed : {false, true}) {
        recorder seen;
        EXPECT_EQ(extract(package_of({{"e1", {}}, {"e2", {}}}, compressed), seen), installation_success);
        EXPECT_EQ(seen.events, (std::vector<std::string>{"start e1 0", "e1 0 last", "start e2 0", "e2 0 last"}));
    }
}

TEST_F(package_reader_test, one_block_completes_several_files_and_starts_the_next) {
    // a and b end inside the first 64 KiB block, c exactly at its end; d then
    // starts with nothing left of the block and gets an empty piece first.
    const std::vector<test_file> files = {{"a", pattern(100, 1)},
                                          {"b", pattern(200, 2)},
                                          {"c", pattern(65536 - 300, 3)},
                                          {"d", pattern(10, 4)}};
    recorder seen;
    // 100 + 200 + 65236 = 65536 bytes fill the first block exactly.
    EXPECT_EQ(extract(package_of(files, false), seen), installation_success);
    EXPECT_EQ(seen.events, (std::vector<std::string>{"start a 100", "a 100 last", "start b 200", "b 200 last",
                                                     "start c 65236", "c 65236 last", "start d 10", "d 0", "d 10 last"}));
    // The extra empty piece adds nothing to d's bytes.
    EXPECT_EQ(seen.files["d"], files[3].bytes);
}

TEST_F(package_reader_test, zero_files_open_and_extract_nothing) {
    for (const bool compressed : {false, true}) {
        recorder seen;
        // A count of zero and no names: the consumer is never asked for a callback.
        EXPECT_EQ(extract(package_of({}, compressed), seen), installation_success);
        EXPECT_TRUE(seen.events.empty());
    }
}

TEST_F(package_reader_test, bytes_after_the_last_file_are_ignored) {
    const std::vector<test_file> files = {{"a", pattern(100, 1)}};
    package_parts stored = parts_of(files, false);
    // 70000 bytes of 0xAB after the last file; assemble moves the header offset past them.
    stored.contents.resize(stored.contents.size() + 70000, 0xAB);
    recorder seen;
    EXPECT_EQ(extract(assemble(stored), seen), installation_success);
    EXPECT_EQ(seen.files["a"], files[0].bytes);

    package_parts compressed = parts_of(files, true);
    compressed.contents = lzma2_raw(pattern(5000, 1), 1 << 20);  // decodes to more than the table holds
    const std::vector<std::uint8_t> decoded = pattern(5000, 1);
    const std::vector<std::uint8_t> decoded_start(decoded.begin(), decoded.begin() + 100);
    // The table claims only the first 100 decoded bytes, with their checksum, so the remaining
    // 4900 must be ignored.
    auto header = files_header_of({{"a", decoded_start}});
    compressed.header = lzma2_raw(header, 1 << 16);
    compressed.header_size = static_cast<std::uint16_t>(header.size());
    recorder seen_compressed;
    EXPECT_EQ(extract(assemble(compressed), seen_compressed), installation_success);
    EXPECT_EQ(seen_compressed.files["a"], decoded_start);
}

TEST_F(package_reader_test, contents_ending_before_the_table_fails_instead_of_succeeding) {
    const std::vector<test_file> files = {{"a", pattern(100, 1)}, {"b", pattern(100, 2)}};
    package_parts parts = parts_of(files, true);
    parts.contents = lzma2_raw(pattern(150, 1), 1 << 20);  // a valid stream, 50 bytes short
    std::vector<std::uint8_t> decoded = pattern(150, 1);
    // b's checksum covers only the 50 bytes the stream really has, before its size is raised.
    auto header = files_header_of({{"a", {decoded.begin(), decoded.begin() + 100}}, {"b", {decoded.begin() + 100, decoded.end()}}});
    store_u64(header.data() + 4 + 16 + 0, 100);  // b claims 100 bytes
    parts.header = lzma2_raw(header, 1 << 16);
    parts.header_size = static_cast<std::uint16_t>(header.size());
    recorder seen;
    // a gets its 100 bytes and b gets 50 but is never completed, so extraction fails rather than
    // reporting success.
    EXPECT_EQ(extract(assemble(parts), seen), installation_error_extraction);
    EXPECT_EQ(seen.last_calls["b"], 0);
}

TEST_F(package_reader_test, damaged_contents_fail_the_extraction) {
    const std::vector<test_file> files = {{"a", pattern(100000, 1)}};
    package_parts truncated = parts_of(files, true);
    // Cutting the compressed stream in half leaves the decoder without its end.
    truncated.contents.resize(truncated.contents.size() / 2);
    recorder seen;
    EXPECT_EQ(extract(assemble(truncated), seen), installation_error_extraction);

    package_parts garbage = parts_of(files, true);
    // Flips bits in the middle of the stream.
    garbage.contents[garbage.contents.size() / 2] ^= 0x55;
    recorder seen_garbage;
    EXPECT_EQ(extract(assemble(garbage), seen_garbage), installation_error_extraction);
}

TEST_F(package_reader_test, consumer_failures_stop_the_extraction_with_their_code) {
    const std::vector<test_file> files = {{"a", pattern(100000, 1)}, {"b", pattern(10, 2)}};
    const std::string path = write_package(package_of(files, false));
    // extract() itself reports only the general extraction error; the specific cause is read from
    // error_code() afterwards.
    auto run = [&](recorder& seen, const error_callback& error) {
        const get_decompress_callback callback = seen.callback();
        package_reader reader(path.c_str(), &callback, nullptr, &error, accept);
        EXPECT_EQ(reader.extract(), installation_error_extraction);
        return reader.error_code();
    };
    recorder refused;
    refused.refuse = "b";
    // a is delivered, then the empty callback for b stops the run.
    EXPECT_EQ(run(refused, {}), installation_error_no_decompress_callback);
    EXPECT_TRUE(said("cannot get decompress callback b"));

    recorder short_take;
    short_take.take_at_most = 1000;
    // The error callback declines the retry, so the first short take of 1000 bytes ends the run.
    EXPECT_EQ(run(short_take, [](unsigned) { return false; }), installation_error_write_file);
    EXPECT_TRUE(said("cannot write to file a"));

    // A wrong CRC in the table: the file is delivered, then refused.
    auto header = files_header_of(files);
    // b's record starts at 4 + 16 and its checksum at +8, so byte 28 is the first checksum byte.
    header[4 + 16 + 8] ^= 1;  // b's CRC
    // The damaged header has the same length, so the decoded size from parts_of still fits it.
    package_parts parts = parts_of(files, false);
    parts.header = header;
    recorder seen;
    const std::string bad_crc = write_package(assemble(parts));
    const get_decompress_callback callback = seen.callback();
    package_reader reader(bad_crc.c_str(), &callback, nullptr, nullptr, accept);
    EXPECT_EQ(reader.extract(), installation_error_extraction);
    EXPECT_EQ(reader.error_code(), installation_error_crc_mismatch);
    EXPECT_TRUE(said("CRC mismatch for file b"));
}

TEST_F(package_reader_test, short_takes_are_offered_again_while_the_host_retries) {
    // Three full 64 KiB blocks and 9000 more bytes.
    const std::vector<test_file> files = {{"a", pattern(3 * 65536 + 9000, 1)}};
    recorder seen;
    seen.take_at_most = 5000;
    int retries = 0;
    const error_callback retry = [&](unsigned code) {
        // Code 1 accompanies each short take.
        EXPECT_EQ(code, 1u);
        ++retries;
        return true;
    };
    // The final piece must be taken whole, so the file ends inside a block.
    EXPECT_EQ(extract(package_of(files, false), seen, {}, retry), installation_error_extraction);
    EXPECT_GT(retries, 0);
    // The delivered bytes are a prefix of the file with no gap or repeat: each new offer resumes
    // where the last short take stopped.
    EXPECT_EQ(seen.files["a"], std::vector<std::uint8_t>(files[0].bytes.begin(),
                                                          files[0].bytes.begin() + static_cast<std::ptrdiff_t>(seen.files["a"].size())));
    // All three full blocks get through after retries, then 5000 of the final 9000-byte piece, and
    // the run fails there.
    EXPECT_EQ(seen.files["a"].size(), 3 * 65536u + 5000u);
}

TEST_F(package_reader_test, progress_counts_package_bytes_and_can_stop_the_run) {
    const std::vector<test_file> files = {{"a", pattern(300000, 1)}};
    const std::vector<std::uint8_t> bytes = package_of(files, false);
    std::vector<progress_data> reports;
    recorder seen;
    EXPECT_EQ(extract(bytes, seen, [&](const progress_data& p) { reports.push_back(p); return true; }),
              installation_success);
    ASSERT_FALSE(reports.empty());
    // Progress is counted in package bytes: for a stored package the contents end at
    // data_start_offset + 300000.
    const std::uint64_t end = data_start_offset + 300000;
    EXPECT_EQ(reports.back().current, end);
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].type, 0u);
        EXPECT_EQ(reports[i].total, end);
        // One report per 64 KiB block, the last one clamped: 300000 bytes give five reports, the
        // fifth at data_start_offset + 300000 rather than + 327680.
        EXPECT_EQ(reports[i].current, std::min<std::uint64_t>(end, data_start_offset + 65536 * (i + 1)));
    }
    recorder stopped;
    int calls = 0;
    const std::string path = write_package(bytes);
    const get_decompress_callback callback = stopped.callback();
    // Allows the first report and stops at the second.
    const progress_callback stop_second = [&](const progress_data&) { return ++calls < 2; };
    package_reader reader(path.c_str(), &callback, &stop_second, nullptr, accept);
    EXPECT_EQ(reader.extract(), installation_error_extraction);
    EXPECT_EQ(reader.error_code(), installation_error_progress_abort);
    // a never received its last piece.
    EXPECT_EQ(stopped.last_calls["a"], 0);
}

// Counts what the reader takes from the installer allocator; can refuse large blocks.
class test_allocator final : public base_allocator {
public:
    // Records the largest request even when it is refused.
    void* allocate(std::uint32_t size) override {
        largest = std::max(largest, size);
        if (size > refuse_above)
            return nullptr;
        // A zero-size request is given a 1-byte block instead of calling malloc(0).
        void* block = std::malloc(size == 0 ? 1 : size);
        // Blocks of 256 MiB or more are remembered as the dictionary.
        if (size >= 256u << 20) {
            dictionary = block;
            dictionary_size = size;
        }
        return block;
    }
    void deallocate(void* pointer) override {
        // Counts the dictionary's resident pages just before it is freed, showing how much of it
        // the decoding touched.
        if (pointer == dictionary)
            resident_pages_at_release = test_support::resident_pages(dictionary, dictionary_size);
        std::free(pointer);
    }
    // UINT32_MAX refuses nothing.
    std::uint32_t refuse_above = UINT32_MAX;
    std::uint32_t largest = 0;
    void* dictionary = nullptr;
    std::size_t dictionary_size = 0;
    std::size_t resident_pages_at_release = 0;
};

TEST_F(package_reader_test, dictionary_comes_from_the_installer_allocator_and_is_only_touched_as_used) {
    const std::vector<test_file> files = {{"a", pattern(100000, 1)}};
    test_allocator allocator;
    // The reader takes its blocks from this allocator until the hook is reset to nullptr.
    set_installer_allocator(&allocator);
    recorder seen;
    EXPECT_EQ(extract(package_of(files, true), seen), installation_success);
    set_installer_allocator(nullptr);
    // The reader asks for at least 512 MiB, though the contents were encoded with a 1 MiB
    // dictionary.
    EXPECT_GE(allocator.largest, 512u << 20);
    ASSERT_NE(allocator.dictionary, nullptr);
    // 100000 bytes decoded: a few dozen pages of the 512 MiB, not all of them.
    EXPECT_LT(allocator.resident_pages_at_release, 1000u);

    test_allocator refusing;
    refusing.refuse_above = 64u << 20;
    set_installer_allocator(&refusing);
    recorder none;
    // With every block above 64 MiB refused, the dictionary cannot be had, and no file is offered.
    EXPECT_EQ(extract(package_of(files, true), none), installation_error_extraction);
    set_installer_allocator(nullptr);
    EXPECT_TRUE(none.events.empty());
}

}  // namespace

namespace {

// Decoding runs on a thread of its own; the installer must not notice.
TEST_F(package_reader_test, compressed_extraction_calls_back_on_the_calling_thread_in_read_order) {
    const std::vector<test_file> files = {{"a", pattern(400000, 1)}, {"b.dll", x86_like(300000, 2)}};
    const std::vector<std::uint8_t> bytes = package_of(files, true);
    const std::thread::id caller = std::this_thread::get_id();
    bool all_on_caller = true;
    std::vector<std::uint64_t> currents;
    recorder seen;
    const get_decompress_callback inner = seen.callback();
    // Wraps the recorder's callbacks to note whether each call arrives on the test's own thread.
    const get_decompress_callback get_callback = [&](const char* name, unsigned long long size, const error_callback& e) {
        all_on_caller = all_on_caller && std::this_thread::get_id() == caller;
        decompress_callback file = inner(name, size, e);
        // file is copied into the wrapper, so the recorder's callback lives as long as the wrapper
        // does.
        return decompress_callback([&, file](const void* data, unsigned piece, bool last, const error_callback& retry) {
            all_on_caller = all_on_caller && std::this_thread::get_id() == caller;
            return file(data, piece, last, retry);
        });
    };
    const progress_callback progress = [&](const progress_data& p) {
        all_on_caller = all_on_caller && std::this_thread::get_id() == caller;
        currents.push_back(p.current);
        return true;
    };
    const std::string path = write_package(bytes);
    EXPECT_EQ(extract_package(path.c_str(), get_callback, progress, {}, accept), installation_success);
    EXPECT_TRUE(all_on_caller);
    EXPECT_EQ(seen.files["a"], files[0].bytes);
    EXPECT_EQ(seen.files["b.dll"], files[1].bytes);
    ASSERT_FALSE(currents.empty());
    // Progress only moves forward.
    EXPECT_TRUE(std::is_sorted(currents.begin(), currents.end()));
    // The last report reaches the stored files header offset, which is the end of the contents
    // stream.
    EXPECT_EQ(currents.back(), load_u64(bytes.data() + 4));

    // Stopping from the progress callback ends the run before the last file.
    recorder stopped;
    const std::string again = write_package(bytes);
    const get_decompress_callback callback = stopped.callback();
    const progress_callback stop_at_once = [](const progress_data&) { return false; };
    package_reader reader(again.c_str(), &callback, &stop_at_once, nullptr, accept);
    EXPECT_EQ(reader.extract(), installation_error_extraction);
    EXPECT_EQ(reader.error_code(), installation_error_progress_abort);
    // With progress refused at the first report, not even the first file is offered.
    EXPECT_TRUE(stopped.events.empty());
}

}  // namespace
