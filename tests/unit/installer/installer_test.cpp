// Install runs end to end: extraction interleaved with the script, the
// destinations, assert, and the script's own errors. (installer_posix_test.cpp
// has the runs whose scripts use sh command lines, links, modes and limits.)

#include <filesystem>

#include "installer_fixture.h"

namespace installer_testing {

namespace {

using test_support::read_file;

// Changes the working folder for one test.
class working_folder {
public:
    explicit working_folder(const std::string& folder) : m_previous(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    ~working_folder() { std::filesystem::current_path(m_previous); }

private:
    std::filesystem::path m_previous;
};

}  // namespace

// With one argument, extract writes the archived name below the working folder, so the test
// switches into cwd first; sub is made beforehand for sub\one.txt to land in.
TEST_F(installer_test, extract_with_one_argument_writes_below_the_working_folder) {
    root.make_file("content/sub/one.txt", "1");
    root.make_file("content/two.txt", "22");
    const std::string cwd = root.make_folder("cwd");
    std::filesystem::create_directories(cwd + "/sub");
    const working_folder in(cwd);
    // Each C++ "\\\\" is two backslashes in the script text; the quoted reader turns them into
    // one, and path expansion turns that into a folder separator.
    ASSERT_EQ(install(lines({"extract( \"sub\\\\one.txt\" )", "extract( \"two.txt\", \"{tmp}\\\\renamed.txt\" )"})),
              installation_success)
        << all_errors();
    EXPECT_EQ(read_file(cwd + "/sub/one.txt"), "1");
    EXPECT_EQ(read_file(tmp + "/renamed.txt"), "22");
    // The second argument renames the file: only {tmp}/renamed.txt exists, not a file named after
    // the archive's two.txt.
    EXPECT_FALSE(std::filesystem::exists(tmp + "/two.txt"));
}

TEST_F(installer_test, a_file_the_script_does_not_extract_next_stops_the_run) {
    root.make_file("content/a.txt", "a");
    root.make_file("content/b.txt", "b");
    // The second argument is the order of the files inside the package, here b.txt before a.txt,
    // while the script asks for a.txt first; extraction reads the archive in order, so the
    // script's next target must be the archive's next file.
    const std::string package = make_package(lines({"extract( \"a.txt\", \"{tmp}\\\\a\" )",
                                                    "extract( \"b.txt\", \"{tmp}\\\\b\" )"}),
                                             {"b.txt", "a.txt"});
    EXPECT_EQ(install_package(package), installation_error_extraction);
    EXPECT_TRUE(has_error("out of order solid archive files extraction: expecting b.txt, but {tmp}\\a is next"))
        << all_errors();
    // The run ends at the first mismatch, before anything is written to {tmp}/a.
    EXPECT_FALSE(std::filesystem::exists(tmp + "/a"));
}

TEST_F(installer_test, assert_checks_size_and_crc_of_what_was_installed) {
    // 600004 bytes: more than 524288, so the assert reads the file in two chunks, one full and one
    // of 75716 bytes.
    const std::string body = std::string(600000, 'x') + "tail";  // more than one 512 KiB chunk
    root.make_file("content/big.bin", body);
    root.make_file("content/empty.bin", "");
    const std::string extract = "extract( \"big.bin\", \"{app}\\\\big.bin\" )\r\nextract( \"empty.bin\", \"{app}\\\\empty.bin\" )\r\n";
    const std::string good = "assert( \"{app}\\\\big.bin\", " + std::to_string(body.size()) + ", " + crc_hex(body) + " )";
    ASSERT_EQ(install(extract + lines({good, "assert( \"{app}\\\\empty.bin\", 0, 0 )"})), installation_success)
        << all_errors();
    // The assert step's progress: total from the pre-scan, current chunk by chunk.
    std::vector<std::uint64_t> assert_currents;
    // Type 1 records are the assert step's; the expected currents are 0, then 524288 after the
    // first chunk, then 600004 when big.bin is done.
    for (const progress_data& record : reports)
        if (record.type == 1)
            assert_currents.push_back(record.current);
    EXPECT_EQ(assert_currents, (std::vector<std::uint64_t>{0, 524288, body.size()}));

    // errors collects across installs, so it is emptied for has_error to see only the next run's
    // messages.
    errors.clear();
    // One byte short of the real 600004 bytes: the size check fails and the run ends with the
    // install-to-extraction error.
    EXPECT_EQ(install(extract + lines({"assert( \"{app}\\\\big.bin\", 600003, " + crc_hex(body) + " )"})),
              installation_error_install_to_extraction);
    EXPECT_TRUE(has_error("file size mismatch: expecting 600003, but 600004 ( " + app + "/big.bin )")) << all_errors();

    errors.clear();
    // The size matches but the CRC does not; the message shows both CRCs as 0x and lowercase hex.
    EXPECT_EQ(install(extract + lines({"assert( \"{app}\\\\big.bin\", 600004, 1234abcd )"})),
              installation_error_install_to_extraction);
    EXPECT_TRUE(has_error("file CRC mismatch: expecting 0x1234abcd, but 0x" + crc_hex(body) + " ( " + app +
                          "/big.bin )"))
        << all_errors();

    errors.clear();
    // Asserting a file that was never installed fails when the source cannot be opened, and the
    // message carries the system's text.
    EXPECT_EQ(install(lines({"assert( \"{app}\\\\missing\", 0, 0 )"})), installation_error_install_to_extraction);
    EXPECT_TRUE(has_error("cannot open source file " + app + "/missing: No such file or directory"));
}

TEST_F(installer_test, a_destination_that_cannot_be_opened_is_tried_again_while_the_host_says_retry) {
    root.make_file("content/a.txt", "contents");
    const std::string script = lines({"extract( \"a.txt\", \"{app}\\\\later\\\\a.txt\" )"});
    std::vector<unsigned> codes;
    // The host makes the missing folder before it answers retry.
    const error_callback make_folder_then_retry = [&](unsigned code) {
        codes.push_back(code);
        std::filesystem::create_directories(app + "/later");
        // Returning true asks for another try; the folder now exists, so the second open succeeds
        // and the callback runs exactly once, with code 2.
        return true;
    };
    ASSERT_EQ(install(script, make_folder_then_retry), installation_success) << all_errors();
    EXPECT_EQ(codes, (std::vector<unsigned>{2}));
    EXPECT_EQ(read_file(app + "/later/a.txt"), "contents");

    // Removing the folder again makes the next run meet the same failed open.
    std::filesystem::remove_all(app + "/later");
    codes.clear();
    const error_callback give_up = [&](unsigned code) {
        codes.push_back(code);
        // Returning false declines the retry, so the run ends with the extraction error after one
        // call.
        return false;
    };
    EXPECT_EQ(install(script, give_up), installation_error_extraction);
    EXPECT_EQ(codes, (std::vector<unsigned>{2}));
    EXPECT_TRUE(has_error("cannot open file " + app + "/later/a.txt: No such file or directory")) << all_errors();
}

TEST_F(installer_test, a_package_with_an_empty_script_and_no_other_files_succeeds) {
    const std::string empty_list = root.make_file("empty.txt", "");
    const std::string package = root / "empty.bpk";
    const std::string script = root.make_file("s.bsc", "");
    // bpk returns 0 like a process exit code; an empty file list gives a package holding only the
    // empty script.
    ASSERT_EQ(bpk({"make", package, "--script", script, "--from", content, "--files", empty_list}), 0);
    EXPECT_EQ(install_package(package), installation_success) << all_errors();
}

}  // namespace installer_testing
