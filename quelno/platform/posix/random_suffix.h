#pragma once
// Six letters or digits that no one can guess, as mkdtemp picks them, for
// names the POSIX backends make beside others' (temporaries, run folders).

#include <sys/random.h>
#include <sys/types.h>

#include <string>

namespace quelno::platform::posix {

// False when the system gives no random bytes.
inline bool random_suffix(std::string& suffix) noexcept {
    static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[6];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
        return false;
    suffix.clear();
    for (const unsigned char byte : bytes)
        suffix += letters[byte % (sizeof letters - 1)];
    return true;
}

}  // namespace quelno::platform::posix
