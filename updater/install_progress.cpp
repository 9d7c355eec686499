/*
 * Keeps one progress record per step type under a lock and turns them into an overall figure. The
 * install thread calls record, and the loop calls estimate. estimate copies the records while
 * holding the lock and does all its arithmetic after releasing it. It adds up weighted done and
 * total, works out each running step's time left from its own pace, and gives steps not yet
 * started the pace of the first running step, rescaled by the ratio of the two weights.
 */
#include "updater/install_progress.h"

namespace brennamor_updater {

using brennamor::package::progress_data;

namespace {

// Truncates toward zero: a current of 10 in step type 0 with weight 0.34 counts as 3.
std::uint64_t weighted(std::uint64_t value, std::size_t type) noexcept {
    return static_cast<std::uint64_t>(static_cast<double>(value) * install_progress_weights[type]);
}

__extension__ using wide = unsigned __int128;

// a × b / c without overflowing on large files and long runs; saturates.
std::uint64_t scale(std::uint64_t a, std::uint64_t b, std::uint64_t c) noexcept {
    // Callers pass a nonzero c: either a running step's current, or the pace step's total minus
    // current, which under_way keeps positive.
    const wide product = static_cast<wide>(a) * b / c;
    return product > ~std::uint64_t{0} ? ~std::uint64_t{0} : static_cast<std::uint64_t>(product);
}

bool under_way(const progress_data& record) noexcept {
    return record.current > 0 && record.current < record.total;
}

}  // namespace

void install_progress::reset() noexcept {
    const std::lock_guard lock(m_lock);
    for (std::size_t type = 0; type < m_records.size(); ++type) {
        m_records[type] = progress_data{};
        m_records[type].type = static_cast<std::uint32_t>(type);
    }
    m_last_callback = 0;
    m_steps_known = false;
}

void install_progress::record(const progress_data& given, std::uint64_t now) noexcept {
    if (given.type >= install_progress_types) return;
    const std::lock_guard lock(m_lock);
    progress_data& mine = m_records[given.type];
    // Time counts towards a step only while it moves.
    if (given.current != mine.current && now > m_last_callback) mine.elapsed += now - m_last_callback;
    mine.current = given.current;
    mine.total = given.total;
    m_last_callback = now;
    // Any report from a type other than the package contents' sets the flag, and only reset clears
    // it.
    if (given.type != brennamor::package::progress_type_package) m_steps_known = true;
}

install_estimate install_progress::estimate() noexcept {
    install_estimate result;
    {
        const std::lock_guard lock(m_lock);
        result.records = m_records;
        result.steps_known = m_steps_known;
    }
    auto& records = result.records;
    for (std::size_t type = 0; type < records.size(); ++type) {
        result.done += weighted(records[type].current, type);
        result.total += weighted(records[type].total, type);
    }
    for (auto& record : records) {
        record.remaining = 0;
        // Time left is the elapsed time scaled by the share still to do: 25 of 100 done after 5000
        // ms gives 75 × 5000 / 25 = 15000 ms.
        if (record.current > 0 && record.current < record.total)
            record.remaining = scale(record.total - record.current, record.elapsed, record.current);
        result.remaining += record.remaining;
    }
    // The first step under way sets the pace for those not started yet.
    const progress_data* pace = nullptr;
    std::size_t pace_type = 0;
    for (std::size_t type = 0; type < records.size() && pace == nullptr; ++type) {
        if (under_way(records[type])) {
            pace = &records[type];
            pace_type = type;
        }
    }
    // With no step running, only the running steps' own estimates are summed, so remaining stays 0
    // until a step moves.
    if (pace == nullptr) return result;
    for (std::size_t type = 0; type < records.size(); ++type) {
        progress_data& record = records[type];
        if (record.total == 0 || record.current != 0) continue;
        // A step not yet started borrows the pace step's time per unit. A pace step with 60 units
        // left and 12000 ms remaining gives 200 ms a unit, so a total of 30 gives 6000 ms. With
        // pace weight 0.5 against its own weight 0.2, that becomes 15000 ms.
        const std::uint64_t same_pace = scale(record.total, pace->remaining, pace->total - pace->current);
        record.remaining = static_cast<std::uint64_t>(static_cast<double>(same_pace) *
                                                      (install_progress_weights[pace_type] / install_progress_weights[type]));
        result.remaining += record.remaining;
    }
    return result;
}

}  // namespace brennamor_updater
