// Any file handed to bpk symbolize: read as a minidump or as report text
// without a crash; a dump that is accepted holds only what lies inside the file.

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "minidump_reader.h"
#include "report_symbolizer.h"
#include "symbol_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    bpk::minidump dump;
    std::string error;
    if (bpk::read_minidump(bytes, dump, error)) {
        std::size_t recorded = 0;
        for (const bpk::dump_memory& range : dump.memory)
            recorded += range.bytes.size();
        if (recorded > size || dump.threads.empty())
            std::abort();
    } else if (error.empty()) {
        std::abort();
    }
    // No symbol folders: every stack line stays, with its note.
    bpk::symbol_store symbols({});
    std::istringstream in(bytes);
    std::ostringstream out;
    bpk::symbolize_report_text(in, out, symbols);
    return 0;
}
