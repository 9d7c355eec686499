// Writes the non-executable part of a realistic game release into a folder:
// text and scripts (compress well), structured assets (compress moderately)
// and already-compressed media (do not compress), in files of mixed sizes.
//   bench_make_content FOLDER MIB
// Prints the names it wrote, one a line, for the install script.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Generator state shared by every content function below and by the file sizes in main, so the
// bytes written depend on the order of calls; the fixed nonzero seed makes each run with the same
// MIB write the same content.
std::uint64_t state = 88172645463325252ull;
// Xorshift step with shifts 13, 7 and 17: a nonzero state never becomes zero, so the sequence
// never sticks.
std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

// Appends whole words from the 32-entry table, each followed by a newline about one time in nine
// and otherwise a space, until at least size bytes exist; the final resize cuts the overshoot, so
// the output is exactly size bytes and its last word may be cut short.
void text(std::vector<std::uint8_t>& out, std::size_t size) {
    static const char* const words[] = {"player", "health", "damage", "quest", "dragon", "sword", "inventory",
                                        "level", "shader", "texture", "function", "return", "local", "end",
                                        "if", "then", "else", "value", "0.25", "true", "false", "npc", "dialog",
                                        "\"Welcome, traveller!\"", "spawn", "x", "y", "z", "{", "}", "=", ";"};
    out.clear();
    while (out.size() < size) {
        const char* word = words[next() % (sizeof words / sizeof *words)];
        out.insert(out.end(), word, word + std::char_traits<char>::length(word));
        out.push_back(next() % 9 == 0 ? '\n' : ' ');
    }
    out.resize(size);
}

// Fills 16-byte records of four little-endian 32-bit words: the running value climbs by 0 to 63
// per word and its low byte is replaced by noise from 0 to 15, so neighbouring records share their
// high bytes.
void assets(std::vector<std::uint8_t>& out, std::size_t size) {
    out.resize(size);
    std::uint32_t value = 0;
    for (std::size_t i = 0; i + 16 <= size; i += 16) {
        // Vertex-like records: slowly changing floats with noisy low bytes.
        for (int field = 0; field < 4; ++field) {
            value += static_cast<std::uint32_t>(next() % 64);
            const std::uint32_t word = (value & 0xFFFFFF00u) | static_cast<std::uint32_t>(next() & 0x0F);
            for (int b = 0; b < 4; ++b)
                out[i + static_cast<std::size_t>(field) * 4 + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(word >> (8 * b));
        }
    }
}

void media(std::vector<std::uint8_t>& out, std::size_t size) {
    out.resize(size);
    for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t word = next();
        // The bound keeps a size that is not a multiple of 8 inside the buffer: for size 13 the
        // second word gives only its 5 low bytes.
        for (std::size_t b = 0; b < 8 && i + b < size; ++b)
            out[i + b] = static_cast<std::uint8_t>(word >> (8 * b));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_make_content FOLDER MIB\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    // MIB becomes bytes by a shift: 3 gives 3145728; text that is not a number gives 0, and then
    // no file is written.
    const std::uint64_t total = std::strtoull(argv[2], nullptr, 10) << 20;
    struct kind {
        const char* folder;
        const char* extension;
        double share;
        void (*make)(std::vector<std::uint8_t>&, std::size_t);
    };
    const kind kinds[] = {{"scripts", ".lua", 0.40, text}, {"meshes", ".mesh", 0.35, assets}, {"media", ".ogg", 0.25, media}};
    std::vector<std::uint8_t> bytes;
    for (const kind& k : kinds) {
        std::filesystem::create_directories(folder / k.folder);
        // With 100 MiB the scripts get 0.40 × 104857600 = 41943040 bytes; the conversion truncates
        // any fraction.
        const auto budget = static_cast<std::uint64_t>(static_cast<double>(total) * k.share);
        std::uint64_t written = 0;
        for (int index = 0; written < budget; ++index) {
            // Many small files and a few large ones, as game data has.
            std::uint64_t size = index % 10 == 0 ? (8u << 20) + next() % (24u << 20) : 4096 + next() % (1u << 20);
            // Clamped so each kind ends exactly on its budget; the last file of a kind may
            // therefore be small.
            size = std::min(size, budget - written);
            k.make(bytes, static_cast<std::size_t>(size));
            const std::string name = std::string(k.folder) + "/file" + std::to_string(index) + k.extension;
            std::FILE* out = std::fopen((folder / name).c_str(), "wb");
            if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() || std::fclose(out) != 0) {
                std::fprintf(stderr, "cannot write %s\n", name.c_str());
                return 1;
            }
            // Names are relative to FOLDER and use a forward slash.
            std::printf("%s\n", name.c_str());
            written += size;
        }
    }
    return 0;
}
