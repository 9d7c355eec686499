// The appliers tell how a patch ended, beside the message they report: a
// damaged patch, one made for another source, a file that cannot be opened or
// written, and memory that is not there are told apart.

#include <gtest/gtest.h>

#include <filesystem>

#include "bspatch_maker.h"
#include "package/patch_kinds.h"
#include "patch_test_support.h"
#include "rbspatch_maker.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace brennamor;
using namespace patch_test;
using package::patch_result;

// The installer allocator for a test that refuses every block from a size on.
class refusing_allocator final : public package::base_allocator {
public:
    // The allocator is installed for the object's lifetime and reset to nullptr by the destructor.
    // A test that declares it late therefore affects only the calls that follow.
    explicit refusing_allocator(std::uint32_t refused_from) : m_refused_from(refused_from) {
        package::set_installer_allocator(this);
    }
    ~refusing_allocator() { package::set_installer_allocator(nullptr); }
    // A request of m_refused_from bytes or more gets nullptr. A zero-size request is served as one
    // byte so that malloc never returns a null pointer that would look like a refusal.
    void* allocate(std::uint32_t size) override { return size >= m_refused_from ? nullptr : std::malloc(size == 0 ? 1 : size); }
    void deallocate(void* pointer) override { std::free(pointer); }

private:
    std::uint32_t m_refused_from;
};

class patch_result_test : public ::testing::Test {
protected:
    // The old file is 20000 bytes and the new file is an edit of it. Both patches are made here.
    // The rbspatch is built with the same 8192-byte view that rbspatch() applies with.
    void SetUp() override {
        old_data = make_data(20000, 41);
        write_file(folder / "old", old_data);
        write_file(folder / "new", edit(old_data, 42));
        std::string error;
        patch_tools::rbspatch_options options;
        options.view_size = 8192;
        patch_tools::rbspatch_stats stats;
        ASSERT_TRUE(patch_tools::make_bspatch(folder / "old", folder / "new", folder / "bs", error)) << error;
        ASSERT_TRUE(patch_tools::make_rbspatch(folder / "old", folder / "new", folder / "rbs", options, stats, error))
            << error;
    }

    patch_result bspatch(const std::string& source, const std::string& patch, const std::string& target) {
        return package::apply_bspatch(source.c_str(), patch.c_str(), target.c_str(), no_retry);
    }
    patch_result rbspatch(const std::string& source, const std::string& patch, const std::string& target) {
        package::progress_data delta, copy;
        package::rbspatch_progress progress{delta, copy, {}, 0.5f};
        return package::apply_rbspatch_with_view(progress, source.c_str(), patch.c_str(), target.c_str(), no_retry,
                                                 8192);
    }

    test_support::temp_folder folder;
    captured_errors errors;
    // This callback answers false to every call.
    const package::error_callback no_retry = [](unsigned) { return false; };
    bytes old_data;
};

TEST_F(patch_result_test, each_failure_of_a_bspatch_names_its_cause) {
    const std::string old_path = folder / "old", patch = folder / "bs", target = folder / "target";
    EXPECT_EQ(patch_result::applied, bspatch(old_path, patch, target)) << errors.last();
    EXPECT_EQ(read_file(folder / "new"), read_file(target));

    // Each of a missing source, a missing patch and a target in a folder that does not exist gives
    // io_error. Only the source case checks the message.
    EXPECT_EQ(patch_result::io_error, bspatch(folder / "missing", patch, target));
    EXPECT_EQ("cannot open source file " + (folder / "missing"), errors.last());
    EXPECT_EQ(patch_result::io_error, bspatch(old_path, folder / "missing", target));
    EXPECT_EQ(patch_result::io_error, bspatch(old_path, patch, folder / "no folder/target"));

    // A patch cut to 3 bytes is reported as corrupt. The message names all three paths in "source
    // + patch = target" form.
    bytes damaged = read_file(patch);
    damaged.resize(3);
    write_file(folder / "short", damaged);
    EXPECT_EQ(patch_result::corrupt, bspatch(old_path, folder / "short", target));
    EXPECT_EQ("error during patching: " + old_path + " + " + (folder / "short") + " = " + target, errors.last());

    // 256u << 10 is 262144. The allocator is declared after the earlier calls, so only this apply
    // is refused, and its block request reaches the limit.
    refusing_allocator allocator(256u << 10);
    EXPECT_EQ(patch_result::no_memory, bspatch(old_path, patch, target));
    EXPECT_EQ("not enough memory to apply the patch", errors.last());
}

TEST_F(patch_result_test, each_failure_of_an_rbspatch_names_its_cause) {
    const std::string old_path = folder / "old", patch = folder / "rbs", target = folder / "target";
    EXPECT_EQ(patch_result::applied, rbspatch(old_path, patch, target)) << errors.last();
    EXPECT_EQ(read_file(folder / "new"), read_file(target));

    EXPECT_EQ(patch_result::io_error, rbspatch(folder / "missing", patch, target));
    EXPECT_EQ(patch_result::io_error, rbspatch(old_path, folder / "missing", target));
    EXPECT_EQ(patch_result::io_error, rbspatch(old_path, patch, folder / "no folder/target"));

    // The source is one byte longer than the one the patch was made from. The applier reports
    // version_mismatch rather than corrupt.
    write_file(folder / "other", make_data(old_data.size() + 1, 43));
    EXPECT_EQ(patch_result::version_mismatch, rbspatch(folder / "other", patch, target));

    bytes damaged = read_file(patch);
    // Dropping the patch's last byte gives corrupt, with a message worded differently from the
    // bspatch one.
    damaged.pop_back();
    write_file(folder / "short", damaged);
    EXPECT_EQ(patch_result::corrupt, rbspatch(old_path, folder / "short", target));
    EXPECT_EQ("Patch file is corrupted. Please download it once again.", errors.last());

    refusing_allocator allocator(256u << 10);
    EXPECT_EQ(patch_result::no_memory, rbspatch(old_path, patch, target));
    EXPECT_EQ("not enough memory to apply the patch", errors.last());
}

}  // namespace
