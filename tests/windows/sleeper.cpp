// A child for the process tests: sleeps the seconds given, after writing its
// process id to the file given second, if any; exits with 7.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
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
