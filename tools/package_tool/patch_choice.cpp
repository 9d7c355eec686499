/*
 * Decides for each job whether a file ships whole or as a patch, by making candidate patches and
 * comparing estimated packed sizes. file_chooser tries candidates in a fixed order and records
 * each in file_delivery::considered. It keeps the smallest and deletes the losing patch files.
 * Estimates come from zstd level 3 scaled by lzma_over_zstd, from a real LZMA2 run, or from the
 * apatch file's own size. choose_deliveries runs one chooser per job on threads that claim jobs,
 * largest first, from a shared atomic counter, and each thread writes only its own deliveries
 * element.
 */
#include "patch_choice.h"

#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "apatch_format.h"
#include "bspatch_maker.h"
#include "mapped_input.h"
#include "rbspatch_maker.h"
#include "quelno/utf8_path.h"

namespace brennamor::package_tool {

namespace fs = std::filesystem;

// Any value outside the listed ones also yields "whole".
const char* script_kind_name(delivery kind) {
    switch (kind) {
        case delivery::bspatch: return "bspatch";
        case delivery::rbspatch: return "rbspatch";
        case delivery::apatch: return "mspatch";
        case delivery::whole: break;
    }
    return "whole";
}

// Differs from script_kind_name only for apatch, which the script calls mspatch.
const char* delivery_name(delivery kind) {
    return kind == delivery::apatch ? "apatch" : script_kind_name(kind);
}

namespace {

// The fast apatch is the estimate of every patch; the strong one is worth its
// time on small files only.
constexpr int fast_apatch_level = 9;
constexpr int strong_apatch_level = 19;
// Nothing to gain below this: a patch line costs more than the bytes.
constexpr std::uint64_t smallest_patched = 256;
// apatch's window covers old and new together.
constexpr std::uint64_t apatch_reach = std::uint64_t{1} << 31;

// The package's LZMA2 packs a file about this much tighter than zstd's level 3.
constexpr double lzma_over_zstd = 0.85;

// Returns 0 when the size cannot be read.
std::uint64_t file_size_of(const std::string& path) {
    std::error_code ec;
    const auto size = fs::file_size(quelno::utf8_path(path), ec);
    return ec ? 0 : size;
}

// zstd level 3 over data, counted, not kept.
bool zstd_size(const std::uint8_t* data, std::uint64_t size, std::uint64_t& packed, std::string& error) {
    struct cctx_deleter {
        void operator()(ZSTD_CCtx* context) const noexcept { ZSTD_freeCCtx(context); }
    };
    std::unique_ptr<ZSTD_CCtx, cctx_deleter> context(ZSTD_createCCtx());
    if (!context || ZSTD_isError(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, 3))) {
        error = "cannot start zstd";
        return false;
    }
    // Each round compresses into the same buffer and only adds output.pos. With ZSTD_e_end the
    // loop runs until left reaches 0, when the frame is complete, so the output is never kept.
    std::vector<std::uint8_t> chunk(ZSTD_CStreamOutSize());
    ZSTD_inBuffer input{data, size, 0};
    packed = 0;
    for (;;) {
        ZSTD_outBuffer output{chunk.data(), chunk.size(), 0};
        const std::size_t left = ZSTD_compressStream2(context.get(), &output, &input, ZSTD_e_end);
        if (ZSTD_isError(left)) {
            error = std::string("zstd: ") + ZSTD_getErrorName(left);
            return false;
        }
        packed += output.pos;
        if (left == 0)
            return true;
    }
}

// What the package's LZMA2 (preset 6) makes of a patch file.
bool lzma_size(const std::string& path, std::uint64_t& packed, std::string& error) {
    // Maps the patch and encodes it as raw LZMA2 with preset 6's own dictionary, counting each 64
    // KiB output buffer until LZMA_STREAM_END; the encoder is ended on both outcomes.
    patch_tools::mapped_input input;
    if (!input.open(path, error))
        return false;
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 6);
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_raw_encoder(&stream, filters) != LZMA_OK) {
        error = "cannot start the LZMA2 encoder";
        return false;
    }
    std::vector<std::uint8_t> chunk(1 << 16);
    stream.next_in = input.data();
    stream.avail_in = input.size();
    packed = 0;
    lzma_ret result = LZMA_OK;
    do {
        stream.next_out = chunk.data();
        stream.avail_out = chunk.size();
        result = lzma_code(&stream, LZMA_FINISH);
        packed += chunk.size() - stream.avail_out;
    } while (result == LZMA_OK);
    lzma_end(&stream);
    if (result != LZMA_STREAM_END) {
        error = "LZMA2 estimate of " + path + " failed";
        return false;
    }
    return true;
}

class file_chooser {
public:
    file_chooser(const patch_job& job, std::string base, const patch_options& options, file_delivery& out)
        : m_job(job), m_base(std::move(base)), m_options(options), m_out(out) {}

    // Example: a new file of 10 MiB and an old one of 9 MiB fit within apatch_reach together, so a
    // level 9 apatch is made. If it beats whole, 10 MiB is under the default polish_limit, so a
    // level 19 apatch follows, and both sizes are under bspatch_limit, so a bspatch too.
    bool run(std::string& error) {
        patch_tools::mapped_input new_file;
        std::uint64_t zstd_packed = 0;
        if (!new_file.open(m_job.new_path, error) || !zstd_size(new_file.data(), new_file.size(), zstd_packed, error))
            return false;
        // Whole is always the first candidate, so every job ends with a choice even when no patch
        // is tried.
        consider(delivery::whole, static_cast<std::uint64_t>(static_cast<double>(zstd_packed) * lzma_over_zstd), "");
        if (m_job.new_size < smallest_patched || m_job.old_size == 0)
            return finish();
        if (m_job.old_size + m_job.new_size <= apatch_reach) {
            if (!try_apatch(fast_apatch_level, error))
                return false;
        } else if (!try_rbspatch(error)) {
            return false;
        }
        // The slow makers run only when a patch already beat whole, and the strong apatch only
        // when apatch won; an rbspatch winner goes straight to the bspatch check.
        if (m_out.kind != delivery::whole && m_job.new_size <= m_options.polish_limit) {
            if (m_out.kind == delivery::apatch && !try_apatch(strong_apatch_level, error))
                return false;
            if (m_job.new_size <= m_options.bspatch_limit && m_job.old_size <= m_options.bspatch_limit &&
                !try_bspatch(error))
                return false;
        }
        return finish();
    }

private:
    // The first candidate is taken unconditionally, and later ones must be strictly smaller, so
    // ties keep the earlier. The loser's file is removed: the previous winner's when it is
    // replaced, otherwise the new one. Whole has an empty path, so nothing is removed for it.
    void consider(delivery kind, std::uint64_t packed, const std::string& path) {
        m_out.considered.push_back({kind, packed});
        const bool better = m_out.considered.size() == 1 || packed < m_out.packed_estimate;
        if (better) {
            drop(m_out.patch_path);
            m_out.kind = kind;
            m_out.packed_estimate = packed;
            m_out.patch_path = path;
        } else {
            drop(path);
        }
    }

    static void drop(const std::string& path) {
        std::error_code ignored;
        if (!path.empty())
            fs::remove(quelno::utf8_path(path), ignored);
    }

    // Numbered per chooser so that a later candidate never overwrites an earlier one that may
    // still be winning: job 3 gets "3.1.apatch", then "3.2.apatch".
    std::string next_path(const char* extension) { return m_base + "." + std::to_string(++m_made) + extension; }

    bool try_apatch(int level, std::string& error) {
        const std::string path = next_path(".apatch");
        if (!patch_tools::make_apatch(m_job.old_path, m_job.new_path, path, level, error))
            return false;
        // A zstd frame: the package's LZMA2 does not shrink it further.
        consider(delivery::apatch, file_size_of(path), path);
        return true;
    }

    // A bspatch is estimated by a real LZMA2 run over its file.
    bool try_bspatch(std::string& error) {
        const std::string path = next_path(".bspatch");
        std::uint64_t packed = 0;
        if (!patch_tools::make_bspatch(m_job.old_path, m_job.new_path, path, error) || !lzma_size(path, packed, error))
            return false;
        consider(delivery::bspatch, packed, path);
        return true;
    }

    // Estimated like the whole file: zstd level 3 of the patch times lzma_over_zstd, made with the
    // maker's default options.
    bool try_rbspatch(std::string& error) {
        const std::string path = next_path(".rbspatch");
        patch_tools::rbspatch_options options;
        patch_tools::rbspatch_stats stats;
        patch_tools::mapped_input patch;
        std::uint64_t packed = 0;
        if (!patch_tools::make_rbspatch(m_job.old_path, m_job.new_path, path, options, stats, error) ||
            !patch.open(path, error) || !zstd_size(patch.data(), patch.size(), packed, error))
            return false;
        consider(delivery::rbspatch, static_cast<std::uint64_t>(static_cast<double>(packed) * lzma_over_zstd), path);
        return true;
    }

    // patch_size is the chosen patch's size on disk, or 0 for whole.
    bool finish() {
        m_out.patch_size = m_out.patch_path.empty() ? 0 : file_size_of(m_out.patch_path);
        return true;
    }

    const patch_job& m_job;
    std::string m_base;
    const patch_options& m_options;
    file_delivery& m_out;
    unsigned m_made = 0;
};

}  // namespace

bool choose_deliveries(const std::vector<patch_job>& jobs, const std::string& work_folder,
                       const patch_options& options, std::vector<file_delivery>& deliveries, std::string& error) {
    // Sized up front so that each worker writes only its own element, without locking.
    deliveries.assign(jobs.size(), {});
    // Largest first, so that the last file to finish is a small one.
    std::vector<std::size_t> order(jobs.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // For example, jobs whose old plus new sizes are 5, 80 and 20 MiB are taken in the order 80,
    // 20, 5.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return jobs[a].old_size + jobs[a].new_size > jobs[b].old_size + jobs[b].new_size;
    });
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex error_lock;
    const auto work = [&] {
        // Each pass claims one position from the shared counter. Once failed is set no new job is
        // claimed, but jobs already running still finish.
        for (std::size_t at; !failed && (at = next.fetch_add(1)) < order.size();) {
            const std::size_t i = order[at];
            std::string why;
            file_chooser chooser(jobs[i], work_folder + "/" + std::to_string(i), options, deliveries[i]);
            if (!chooser.run(why)) {
                const std::lock_guard<std::mutex> hold(error_lock);
                // Only the first failure's message is kept.
                if (!failed.exchange(true))
                    error = jobs[i].new_path + ": " + why;
            }
        }
    };
    // Uses options.threads, else the processor count (at least 1), capped at the job count, and
    // the caller is one of the threads. Example: 3 jobs on 8 processors give 2 spawned threads
    // plus the caller.
    unsigned threads = options.threads != 0 ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(1, jobs.size())));
    std::vector<std::thread> workers;
    for (unsigned t = 1; t < threads; ++t)
        workers.emplace_back(work);
    work();
    for (std::thread& worker : workers)
        worker.join();
    return !failed;
}

}  // namespace brennamor::package_tool
