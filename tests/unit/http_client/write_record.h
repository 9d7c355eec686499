#pragma once
// What a write's completion handler was given, and on which thread.

#include <cstddef>
#include <thread>

#include <boost/system/error_code.hpp>

#include "quelno/platform/async_file.h"

namespace brennamor_test {

struct write_record {
    int calls = 0;
    boost::system::error_code error;
    std::size_t written = 0;
    std::thread::id thread;
};

inline quelno::platform::async_write_target::write_handler recorder(write_record& record) {
    return [&record](const boost::system::error_code& error, std::size_t written) {
        ++record.calls;
        record.error = error;
        record.written = written;
        record.thread = std::this_thread::get_id();
    };
}

}  // namespace brennamor_test
