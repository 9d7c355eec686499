// liblzma alone: decodes a raw LZMA2 stream with the reader's 512 MiB
// dictionary and 64 KiB buffers, and throws the output away. The limit that
// any extraction of one solid stream can reach.
//   bench_lzma_decode STREAM

#include <lzma.h>

#include <chrono>
#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    std::FILE* in = std::fopen(argv[1], "rb");
    if (in == nullptr)
        return 1;
    lzma_options_lzma options{};
    options.dict_size = 512u << 20;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&stream, filters) != LZMA_OK)
        return 1;
    std::vector<std::uint8_t> input(65536), output(65536);
    unsigned long long produced = 0;
    const auto start = std::chrono::steady_clock::now();
    lzma_ret result = LZMA_OK;
    bool eof = false;
    while (result == LZMA_OK) {
        if (stream.avail_in == 0 && !eof) {
            stream.next_in = input.data();
            stream.avail_in = std::fread(input.data(), 1, input.size(), in);
            eof = stream.avail_in < input.size();
        }
        stream.next_out = output.data();
        stream.avail_out = output.size();
        result = lzma_code(&stream, eof ? LZMA_FINISH : LZMA_RUN);
        produced += output.size() - stream.avail_out;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%llu %.3f\n", produced, seconds);
    lzma_end(&stream);
    std::fclose(in);
    return result == LZMA_STREAM_END ? 0 : 1;
}
