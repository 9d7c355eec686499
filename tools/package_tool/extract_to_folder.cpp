/*
 * Extracts a package into a folder by giving the package reader a callback. For each file the
 * reader names, the callback turns the name into a path below the folder, creates any missing
 * directories, opens the target for writing and returns a file_receiver for its pieces. Each
 * receiver appends pieces as they arrive and closes the file on the last one, adding written bytes
 * and closed files to the shared summary. The reader gets an empty progress callback and an empty
 * error callback.
 */
#include "extract_to_folder.h"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <utility>

#include "package/package_report.h"
#include "quelno/platform/file_stream.h"
#include "quelno/utf8_path.h"
#include "script_files.h"

namespace brennamor::package_tool {

namespace {

// One file being written; closed after its last piece, or when abandoned.
struct open_file {
    // Holds the stream until the last piece closes it. If every copy of the receiver is dropped
    // before that, this destructor closes it instead.
    explicit open_file(std::FILE* opened) : file(opened) {}
    ~open_file() {
        if (file != nullptr)
            std::fclose(file);
    }
    open_file(const open_file&) = delete;
    open_file& operator=(const open_file&) = delete;
    std::FILE* file;
};

// Receives one file. Fewer bytes taken than offered makes the reader fail the
// package. The reader decodes on a thread of its own, so these writes overlap decoding.
class file_receiver {
public:
    file_receiver(std::FILE* file, extract_summary& summary) : m_file(std::make_shared<open_file>(file)), m_summary(summary) {}

    unsigned operator()(const void* data, unsigned size, bool last, const package::error_callback&) {
        // An empty piece skips fwrite entirely; the byte count adds only what actually reached the
        // stream.
        const std::size_t written = size == 0 ? 0 : std::fwrite(data, 1, size, m_file->file);
        m_summary.bytes += written;
        if (last) {
            // exchange leaves null behind, so open_file's destructor does not close the same
            // stream a second time.
            const bool closed = std::fclose(std::exchange(m_file->file, nullptr)) == 0;
            // A failed close returns 0 even though bytes were written, so the reader sees less
            // taken than offered. The file is then not counted.
            if (!closed)
                return 0;
            ++m_summary.files;
        }
        return static_cast<unsigned>(written);
    }

private:
    std::shared_ptr<open_file> m_file;  // function objects are copied; the file is one
    extract_summary& m_summary;
};

}  // namespace

package::package_install_error_code extract_to_folder(const std::string& package_path, const std::string& folder,
                                                       const package::signature_verifier& verify,
                                                       extract_summary& summary) {
    const package::get_decompress_callback get_callback =
        [&](const char* name, unsigned long long, const package::error_callback&) -> package::decompress_callback {
        std::string relative;
        // An empty callback is returned both for a name relative_path_of refuses and for a file
        // that cannot be created.
        if (!relative_path_of(name, relative)) {
            package::package_error("refusing the unsafe file name %s", name);
            return {};
        }
        const std::filesystem::path target = quelno::utf8_path(folder) / quelno::utf8_path(relative);
        std::error_code ignored;
        // Errors are ignored here; a folder that could not be made shows up as the open failure
        // below.
        std::filesystem::create_directories(target.parent_path(), ignored);
        const std::string target_name = quelno::utf8_string(target);
        std::FILE* file = quelno::platform::open_stream(target_name.c_str(), "wb");
        if (file == nullptr) {
            package::package_error("cannot create %s", target_name.c_str());
            return {};
        }
        return file_receiver(file, summary);
    };
    const package::progress_callback progress;
    const package::error_callback no_retry;
    return package::extract_package(package_path.c_str(), get_callback, progress, no_retry, verify);
}

}  // namespace brennamor::package_tool
