// Runs the updater's signature check over DATA with SIGNATURE, trusting what is
// embedded in this very executable; exits with the status.
//   crypt_verify_probe DATA SIGNATURE

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "quelno/crypt/verify_sign.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: crypt_verify_probe DATA SIGNATURE\n");
        return 100;
    }
    std::ifstream data_file(argv[1], std::ios::binary);
    std::ifstream signature_file(argv[2], std::ios::binary);
    const std::vector<char> data(std::istreambuf_iterator<char>(data_file), {});
    const std::vector<char> signature(std::istreambuf_iterator<char>(signature_file), {});
    const auto status = quelno::crypt::verify_sign(data.data(), static_cast<unsigned>(data.size()), signature.data(),
                                                   static_cast<unsigned>(signature.size()));
    std::printf("%u\n", static_cast<unsigned>(status));
    return static_cast<int>(status);
}
