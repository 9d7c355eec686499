/*
 * Checks how install_progress turns progress_data records, each given with a time in milliseconds,
 * into an install_estimate. Each test calls reset first, then feeds records through record, then
 * reads estimate. The estimate holds weighted done and total counts, per-type elapsed and
 * remaining times in records, their sum in remaining, and estimated_seconds, which gives
 * no_estimate when no pace can be measured. The expected values follow from per-type weights and
 * from time counted only while a step's current count moves.
 */
#include <gtest/gtest.h>

#include "updater/install_progress.h"

namespace brennamor_updater {
namespace {

using brennamor::package::progress_data;

// Builds a record with only type, current and total set, so each test states just the numbers the
// estimate reads.
progress_data step(std::uint32_t type, std::uint64_t current, std::uint64_t total) {
    progress_data record;
    record.type = type;
    record.current = current;
    record.total = total;
    return record;
}

TEST(InstallProgress, NothingReportedHasNoEstimate) {
    install_progress progress;
    progress.reset();
    const install_estimate estimate = progress.estimate();
    EXPECT_EQ(estimate.done, 0u);
    EXPECT_EQ(estimate.total, 0u);
    EXPECT_EQ(estimate.estimated_seconds(), no_estimate);
}

// The weights follow from the inline numbers: type 0 at 0.34 (100 gives 34, 1000 gives 340), type
// 1 at 0.2 and type 5 at 0.05. Each type is truncated on its own before the sum, so 0.6 adds
// nothing to done.
TEST(InstallProgress, DoneAndTotalAreWeightedAndTruncatedPerType) {
    install_progress progress;
    progress.reset();
    progress.record(step(0, 100, 1000), 10);  // 34 of 340
    progress.record(step(1, 3, 7), 20);       // 0.6 -> 0 of 1.4 -> 1
    progress.record(step(5, 30, 50), 30);     // 1.5 -> 1 of 2.5 -> 2
    const install_estimate estimate = progress.estimate();
    EXPECT_EQ(estimate.done, 34u + 0u + 1u);
    EXPECT_EQ(estimate.total, 340u + 1u + 2u);
}

TEST(InstallProgress, TheTotalIsKnownOnceTheStepsReportTheirsAndUntilTheNextRun) {
    install_progress progress;
    progress.reset();
    progress.record(step(0, 100, 1000), 10);
    EXPECT_FALSE(progress.estimate().steps_known);
    // Steps that have nothing to do still report, with a total of 0.
    progress.record(step(1, 0, 0), 20);
    EXPECT_TRUE(progress.estimate().steps_known);
    progress.reset();
    EXPECT_FALSE(progress.estimate().steps_known);
}

// The first record adds the 400 ms since reset. The second adds nothing because current stays 100.
// The third adds the 100 ms since the second, giving 500 ms for 250 bytes. Remaining is 750 × 500
// / 250 = 1500 ms, and estimated_seconds truncates that to 1.
TEST(InstallProgress, TimeCountsOnlyWhileAStepMoves) {
    install_progress progress;
    progress.reset();
    progress.record(step(0, 100, 1000), 400);
    progress.record(step(0, 100, 1000), 900);  // no movement: no time
    progress.record(step(0, 250, 1000), 1000);
    const install_estimate estimate = progress.estimate();
    EXPECT_EQ(estimate.records[0].elapsed, 400u + 100u);
    // 750 bytes left at 250 bytes per 500 ms.
    EXPECT_EQ(estimate.records[0].remaining, 1500u);
    EXPECT_EQ(estimate.estimated_seconds(), 1u);
}

// Step 0 took 1000 ms for 250 bytes, which is 4 ms a byte. Step 4 has 2000 bytes at that pace,
// 8000 ms, and the 0.34 scale brings it to 2720. The total of 3000 and 2720 is 5720 ms, truncated
// to 5 seconds.
TEST(InstallProgress, StepsNotStartedFollowThePaceOfTheFirstStepUnderWay) {
    install_progress progress;
    progress.reset();
    progress.record(step(1, 10, 10), 0);       // finished: neither adds time nor sets the pace
    progress.record(step(0, 250, 1000), 1000);  // 3000 ms left for 750 bytes
    progress.record(step(4, 0, 2000), 1000);
    progress.record(step(2, 0, 0), 1000);  // nothing to do: no part in the estimate
    const install_estimate estimate = progress.estimate();
    EXPECT_EQ(estimate.records[1].remaining, 0u);
    EXPECT_EQ(estimate.records[0].remaining, 3000u);
    // 2000 bytes at the same pace, scaled by 0.34 / 1.0.
    EXPECT_EQ(estimate.records[4].remaining, 2720u);
    EXPECT_EQ(estimate.records[2].remaining, 0u);
    EXPECT_EQ(estimate.remaining, 5720u);
    EXPECT_EQ(estimate.estimated_seconds(), 5u);
}

// A step that is complete gives no pace, so the unstarted type-3 step has nothing to follow.
TEST(InstallProgress, OnlyFinishedStepsLeaveNoEstimateForTheRest) {
    install_progress progress;
    progress.reset();
    progress.record(step(0, 1000, 1000), 500);
    progress.record(step(3, 0, 4096), 500);
    EXPECT_EQ(progress.estimate().estimated_seconds(), no_estimate);
}

// Every value is a power of two, so the saturated result is exact to check.
TEST(InstallProgress, HugeFilesAndLongRunsDoNotOverflow) {
    install_progress progress;
    progress.reset();
    const std::uint64_t huge = std::uint64_t{1} << 50;
    progress.record(step(0, 1, huge), 1u << 30);
    progress.record(step(4, 0, huge), 1u << 30);
    const install_estimate estimate = progress.estimate();
    // (2^50 - 1) * 2^30 / 1 does not fit: the estimate saturates instead of wrapping to a small number.
    EXPECT_EQ(estimate.records[0].remaining, ~std::uint64_t{0});
    EXPECT_GT(estimate.records[4].remaining, std::uint64_t{1} << 60);
}

// Types 6 and 7 add nothing to total, so no weight or slot covers them.
TEST(InstallProgress, RecordsOfUnknownTypesAreIgnored) {
    install_progress progress;
    progress.reset();
    progress.record(step(7, 5, 10), 100);
    progress.record(step(6, 5, 10), 100);
    const install_estimate estimate = progress.estimate();
    EXPECT_EQ(estimate.total, 0u);
}

}  // namespace
}  // namespace brennamor_updater
