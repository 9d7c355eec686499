#pragma once
// The overall figure of an install run, made from one progress record per
// step type. The install thread records what the installer reports; the I/O
// loop turns the records into done, total, speed and an estimate of the time
// left. Steps that have not started yet are estimated from the pace of the
// first step under way, scaled by the steps' weights.

#include <array>
#include <cstdint>
#include <mutex>

#include "package/installer_types.h"

namespace brennamor_updater {

inline constexpr std::size_t install_progress_types = 6;

// Weight of each step type in the overall figure: 0 package contents, 1 file
// checks, 2 mspatch targets, 3 bspatch targets, 4 rbspatch delta share,
// 5 rbspatch copy share.
inline constexpr std::array<double, install_progress_types> install_progress_weights = {0.34, 0.2, 0.5,
                                                                                        0.27, 1.0, 0.05};

// Estimated seconds when there is no estimate.
inline constexpr std::uint64_t no_estimate = ~std::uint64_t{0};

struct install_estimate {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    // Milliseconds; 0 when nothing has an estimate.
    std::uint64_t remaining = 0;
    std::array<brennamor::package::progress_data, install_progress_types> records{};
    // The script's steps have reported their totals: until then the total is
    // the package contents' alone and would grow once they do.
    bool steps_known = false;

    std::uint64_t estimated_seconds() const noexcept { return remaining != 0 ? remaining / 1000 : no_estimate; }
};

class install_progress {
public:
    void reset() noexcept;

    // On the install thread, for each record the installer reports at now
    // (milliseconds since the run started). Records of other types are ignored.
    void record(const brennamor::package::progress_data& given, std::uint64_t now) noexcept;

    // On the I/O loop: the overall figure from the records as they stand.
    install_estimate estimate() noexcept;

private:
    // The install thread writes while the loop reads: a lock keeps each record whole.
    std::mutex m_lock;
    std::array<brennamor::package::progress_data, install_progress_types> m_records{};
    std::uint64_t m_last_callback = 0;
    bool m_steps_known = false;
};

}  // namespace brennamor_updater
