// The patch command hands each kind to its applier with the right paths and,
// for rbspatch, the progress records and the delta share the pre-scan found;
// whole-file patches advance their step by the size of the assert after them.

#include <filesystem>

#include "installer_fixture.h"
#include "package/crc.h"

namespace installer_testing {

namespace {

using test_support::read_file;

// One record per applier call; ratio keeps -1 unless the rbspatch applier overwrites it with the
// share it was handed.
struct applier_call {
    std::string kind, source, patch, target;
    float ratio = -1.0f;
};
// Shared by every test in this file, so SetUp empties it.
std::vector<applier_call> calls;

// Records the call and copies the source to the target, so an assert using the source's size and
// CRC passes on the target; a failed copy reports io_error.
patch_result copy_source(const char* kind, const char* source, const char* patch, const char* target) {
    calls.push_back({kind, source, patch, target});
    std::error_code error;
    return std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing, error)
               ? patch_result::applied
               : patch_result::io_error;
}

patch_result test_bspatch(rbspatch_progress&, const char* source, const char* patch, const char* target,
                          const error_callback&) {
    return copy_source("bspatch", source, patch, target);
}
patch_result test_mspatch(rbspatch_progress&, const char* source, const char* patch, const char* target,
                          const error_callback&) {
    return copy_source("mspatch", source, patch, target);
}
// Besides copying, each call moves the delta step by 10 and the copy step by 3 and reports both,
// so two rbspatch lines give currents 0, 10, 20 and 0, 3, 6.
patch_result test_rbspatch(rbspatch_progress& progress, const char* source, const char* patch, const char* target,
                           const error_callback&) {
    const patch_result copied = copy_source("rbspatch", source, patch, target);
    calls.back().ratio = progress.ratio;
    progress.delta.current += 10;
    progress.report(progress.delta);
    progress.copy.current += 3;
    progress.report(progress.copy);
    return copied;
}

// A kind left out of the map has no applier; xdelta has none here.
patch_appliers test_appliers() {
    patch_appliers appliers;
    appliers[patch_kind::bspatch] = test_bspatch;
    appliers[patch_kind::rbspatch] = test_rbspatch;
    appliers[patch_kind::mspatch] = test_mspatch;
    return appliers;
}

class patch_dispatch_test : public installer_test {
protected:
    void SetUp() override {
        installer_test::SetUp();
        calls.clear();
        root.make_file("content/old.bin", source);
        root.make_file("content/delta.patch", "patch bytes");
    }
    // extra is appended after the target argument, as in ", 0.25" for rbspatch's share.
    std::string patch(const std::string& kind, const std::string& target, const std::string& extra = "") {
        return "patch( \"" + kind + "\", \"{app}\\\\old.bin\", \"{tmp}\\\\delta.patch\", \"{app}\\\\" + target + "\"" +
               extra + " )";
    }
    // Size 100 and the source's CRC, because copy_source writes the source's bytes; %x prints
    // lowercase hex without padding, at most 8 digits in the 16-byte buffer.
    std::string check(const std::string& target) {
        char crc[16];
        std::snprintf(crc, sizeof crc, "%x", package_crc(source.data(), source.size()));
        return "assert( \"{app}\\\\" + target + "\", 100, " + crc + " )";
    }
    std::vector<std::uint64_t> currents_of(std::uint32_t type) const {
        std::vector<std::uint64_t> currents;
        for (const progress_data& record : reports)
            if (record.type == type)
                currents.push_back(record.current);
        return currents;
    }
    std::string source = std::string(100, 's');
    // Puts old.bin in {app} and delta.patch in {tmp}, the paths that patch() names.
    std::string extracts = lines({"extract( \"old.bin\", \"{app}\\\\old.bin\" )",
                                  "extract( \"delta.patch\", \"{tmp}\\\\delta.patch\" )"});
};

}  // namespace

TEST_F(patch_dispatch_test, each_kind_reaches_its_applier_and_advances_its_step) {
    const patch_appliers appliers = test_appliers();
    const std::string script = extracts + lines({
                                              patch("bspatch", "bs.bin"),
                                              check("bs.bin"),
                                              patch("mspatch", "ms.bin"),
                                              check("ms.bin"),
                                              patch("rbspatch", "rb1.bin", ", 0.25"),
                                              check("rb1.bin"),
                                              // Sizing takes each line's share; applying takes the last one's.
                                              patch("rbspatch", "rb2.bin", ", 0.5"),
                                              check("rb2.bin"),
                                              // Not checked by an assert: its step moves by nothing.
                                              patch("bspatch", "unchecked.bin"),
                                              patch("xdelta", "unknown.bin"),
                                          });
    // {} means no error callback; the third argument replaces the installer's appliers with the
    // test ones.
    ASSERT_EQ(install(script, {}, appliers), installation_success) << all_errors();

    // Five calls: the xdelta line has no applier and is passed over, so unknown.bin is never
    // written.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].kind, "bspatch");
    EXPECT_EQ(calls[0].source, app + "/old.bin");
    EXPECT_EQ(calls[0].patch, tmp + "/delta.patch");
    EXPECT_EQ(calls[0].target, app + "/bs.bin");
    EXPECT_EQ(calls[1].kind, "mspatch");
    EXPECT_EQ(calls[2].kind, "rbspatch");
    // Both rbspatch calls see 0.5, the share of the last rbspatch line, not 0.25 for the first.
    EXPECT_FLOAT_EQ(calls[2].ratio, 0.5f);
    EXPECT_FLOAT_EQ(calls[3].ratio, 0.5f);
    EXPECT_EQ(calls[4].target, app + "/unchecked.bin");
    EXPECT_FALSE(std::filesystem::exists(app + "/unknown.bin"));

    // The pre-scan's totals, reported first in the order 1, 4, 5, 2, 3.
    std::vector<std::uint32_t> types;
    std::vector<std::uint64_t> totals;
    // Package-type records are skipped; the first five others are the pre-scan's totals, one per
    // step.
    for (const progress_data& record : reports)
        if (record.type != progress_type_package && types.size() < 5) {
            types.push_back(record.type);
            totals.push_back(record.total);
        }
    EXPECT_EQ(types, (std::vector<std::uint32_t>{1, 4, 5, 2, 3}));
    // Worked totals: four asserts of 100 give 400; rbspatch delta is 100*0.25 + 100*0.5 = 75 and
    // copy is 100*0.75 + 100*0.5 = 125; mspatch and bspatch get 100 each, since unchecked.bin has
    // no assert after it.
    EXPECT_EQ(totals, (std::vector<std::uint64_t>{400, 75, 125, 100, 100}));

    // Step 3 is bspatch: 0 at the start, 100 after bs.bin, and still 100 after unchecked.bin,
    // which moves by nothing.
    EXPECT_EQ(currents_of(3), (std::vector<std::uint64_t>{0, 100, 100}));
    EXPECT_EQ(currents_of(2), (std::vector<std::uint64_t>{0, 100}));
    // The rbspatch steps move only by what the applier reports, never by the assert sizes.
    EXPECT_EQ(currents_of(4), (std::vector<std::uint64_t>{0, 10, 20}));
    EXPECT_EQ(currents_of(5), (std::vector<std::uint64_t>{0, 3, 6}));
}

// Without appliers a bspatch line writes nothing, so the assert cannot open bs.bin, and the
// bspatch step reports only its starting 0.
TEST_F(patch_dispatch_test, a_kind_without_an_applier_does_nothing_and_its_assert_fails) {
    EXPECT_EQ(install(extracts + lines({patch("bspatch", "bs.bin"), check("bs.bin")})),
              installation_error_install_to_extraction);
    EXPECT_TRUE(has_error("cannot open source file " + app + "/bs.bin: No such file or directory")) << all_errors();
    EXPECT_EQ(currents_of(3), (std::vector<std::uint64_t>{0}));
}

}  // namespace installer_testing
