/*
 * Gives http_error values an error_category of their own, named "http", so that an error_code made
 * from http_error::bad_response prints and compares apart from the platform's codes; http_category
 * hands out the single instance that make_error_code uses.
 */
#include "quelno/network_core/http_error.h"

#include <string>

namespace quelno::network_core {

namespace {

// Boost's category base has a protected, non-virtual destructor by design.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class http_category_impl final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "http"; }

    std::string message(int value) const override {
        // Only bad_response has a text; any other value gets the generic message below.
        switch (static_cast<http_error>(value)) {
        case http_error::bad_response: return "bad HTTP response";
        }
        return "unknown HTTP error";
    }
};
#pragma GCC diagnostic pop

}  // namespace

const boost::system::error_category& http_category() noexcept {
    // One function-local instance serves every code, so codes made anywhere share the same
    // category object.
    static const http_category_impl category;
    return category;
}

}  // namespace quelno::network_core
