#include "extract_to_folder.h"

#include <cstdio>
#include <filesystem>
#include <memory>

#include "background_writer.h"
#include "package/package_report.h"
#include "script_files.h"

namespace brennamor::package_tool {

namespace {

// Receives one file and hands its pieces to the writer thread; the file is
// closed there after its last piece.
class file_receiver {
public:
    file_receiver(std::FILE* file, std::string name, background_writer& writer, extract_summary& summary)
        : m_file(file), m_name(std::move(name)), m_writer(writer), m_summary(summary) {}

    unsigned operator()(const void* data, unsigned size, bool last, const package::error_callback&) {
        m_writer.write(m_file, data, size);
        m_summary.bytes += size;
        if (last) {
            m_writer.close(m_file, m_name);
            ++m_summary.files;
        }
        return size;
    }

private:
    std::FILE* m_file;
    std::string m_name;
    background_writer& m_writer;
    extract_summary& m_summary;
};

}  // namespace

package::package_install_error_code extract_to_folder(const std::string& package_path, const std::string& folder,
                                                       const package::signature_verifier& verify,
                                                       extract_summary& summary) {
    background_writer writer;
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
        return file_receiver(file, target.string(), writer, summary);
    };
    const package::progress_callback progress;
    const package::error_callback no_retry;
    const auto result = package::extract_package(package_path.c_str(), get_callback, progress, no_retry, verify);
    std::string error;
    if (!writer.finish(error)) {
        package::package_error("%s", error.c_str());
        return package::installation_error_extraction;
    }
    return result;
}

}  // namespace brennamor::package_tool
