#pragma once
// Makes bsdiff bodies (see package/bsdiff_core.h): matches of the new data in
// the old are found through the old data's suffix array (libdivsufsort) and
// stretched over nearby bytes that mostly agree, so the difference block is
// mostly zeros and compresses well in the package.

#include <cstddef>
#include <cstdint>
#include <vector>


namespace brennamor::patch_tools {

// The suffix arrays of one old buffer, reusable for several new buffers. A
// large buffer is cut into parts sorted on parallel threads (the sort is most
// of a patch's making); each part reaches a little into the next, so only
// matches longer than that reach are cut in two.
class bsdiff_index {
public:
    // False when old is too large for 32-bit suffix positions or memory runs out.
    // threads 0: as many as the processor has.
    bool build(const std::uint8_t* old_data, std::size_t old_size, unsigned threads = 1);

    // Appends the body turning the old buffer into new_data to body.
    void make_body(const std::uint8_t* new_data, std::size_t new_size, std::vector<std::uint8_t>& body) const;

private:
    std::size_t longest_match(const std::uint8_t* wanted, std::size_t wanted_size, std::size_t& position) const;

    const std::uint8_t* m_old = nullptr;
    std::size_t m_old_size = 0;
    struct part {
        std::size_t start = 0, size = 0;
        std::vector<std::int32_t> suffixes;
    };
    std::vector<part> m_parts;
};

// Bodies larger than this many bytes of old or new are refused: positions are 31-bit.
inline constexpr std::size_t bsdiff_largest_input = 0x7FFFFFFF;

}  // namespace brennamor::patch_tools
