#include "extract_to_folder.h"

#include <cstdio>
#include <filesystem>
#include <memory>

#include "package/package_report.h"
#include "script_files.h"

namespace brennamor::package_tool {

namespace {

struct file_closer {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

// Receives one file: writes each piece, closes on the last one. Fewer bytes
// taken than offered makes the reader fail the package.
class file_writer {
public:
    explicit file_writer(std::FILE* file, extract_summary& summary) : m_file(file), m_summary(summary) {}

    unsigned operator()(const void* data, unsigned size, bool last, const package::error_callback&) {
        const std::size_t written = size == 0 ? 0 : std::fwrite(data, 1, size, m_file.get());
        m_summary.bytes += written;
        if (last && m_file) {
            const bool closed = std::fclose(m_file.release()) == 0;
            if (!closed)
                return 0;
            ++m_summary.files;
        }
        return static_cast<unsigned>(written);
    }

private:
    std::unique_ptr<std::FILE, file_closer> m_file;
    extract_summary& m_summary;
};

}  // namespace

package::package_install_error_code extract_to_folder(const std::string& package_path, const std::string& folder,
                                                       const package::signature_verifier& verify,
                                                       extract_summary& summary) {
    const package::get_decompress_callback get_callback =
        [&](const char* name, unsigned long long, const package::error_callback&) -> package::decompress_callback {
        std::string relative;
        if (!relative_path_of(name, relative)) {
            package::package_error("refusing the unsafe file name %s", name);
            return {};
        }
        const std::filesystem::path target = std::filesystem::path(folder) / relative;
        std::error_code ignored;
        std::filesystem::create_directories(target.parent_path(), ignored);
        std::FILE* file = std::fopen(target.c_str(), "wb");
        if (file == nullptr) {
            package::package_error("cannot create %s", target.c_str());
            return {};
        }
        // A function object must be copyable; the writer's state lives behind a shared pointer.
        auto writer = std::make_shared<file_writer>(file, summary);
        return [writer](const void* data, unsigned size, bool last, const package::error_callback& retry) {
            return (*writer)(data, size, last, retry);
        };
    };
    const package::progress_callback progress;
    const package::error_callback no_retry;
    return package::extract_package(package_path.c_str(), get_callback, progress, no_retry, verify);
}

}  // namespace brennamor::package_tool
