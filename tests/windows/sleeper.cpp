// A child for the process tests: sleeps the seconds given, after writing its
// process id to the file given second, if any; exits with 7. With --words it
// prints each further argument in brackets instead and exits with 0.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--words") == 0) {
        for (int i = 2; i < argc; ++i)
            std::printf("[%s]", argv[i]);
        return 0;
    }
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 1;
    if (argc > 2) {
        if (std::FILE* out = std::fopen(argv[2], "w")) {
            std::fprintf(out, "%lu", ::GetCurrentProcessId());
            std::fclose(out);
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return 7;
}
