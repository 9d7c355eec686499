#pragma once
// The suffix of the resume record saved beside a download: the direct
// download's whole size, or a torrent's libtorrent resume data.

namespace brennamor_updater {

inline constexpr const char resume_suffix[] = ".fastresume";

}  // namespace brennamor_updater
