// The errors of confined paths, the same on every system.

#include <boost/system/error_code.hpp>

#include "quelno/platform/confined_folders.h"

namespace quelno::platform {

namespace {

// Boost's category base has a protected, non-virtual destructor by design.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class confinement_category_impl final : public boost::system::error_category {
public:
    // The name Boost gives these codes when it prints or compares them by category.
    const char* name() const noexcept override { return "confinement"; }
    std::string message(int value) const override {
        // Only untrusted_link has its own text; any other value gets the generic line.
        if (value == static_cast<int>(confinement_error::untrusted_link))
            return "a symbolic link on the way could have been made or changed by another user, and is not followed";
        return "confinement error";
    }
};
#pragma GCC diagnostic pop

}  // namespace

const boost::system::error_category& confinement_category() noexcept {
    // One category object per program, built on first use; codes compare by this object's
    // identity.
    static const confinement_category_impl category;
    return category;
}

bool is_refusal(const boost::system::error_code& error) noexcept {
    // System codes count by their generic meaning: too many link levels, as from a refused link,
    // or an invalid argument, as for something that is no regular file.
    const boost::system::error_condition condition = error.default_error_condition();
    return error == confinement_error::untrusted_link ||
           condition == boost::system::errc::too_many_symbolic_link_levels ||
           condition == boost::system::errc::invalid_argument;
}

}  // namespace quelno::platform
