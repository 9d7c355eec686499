#pragma once
// What each backend gives the shared part of file_handle: the two calls on
// descriptors that differ between systems.

#include <string>

#include <boost/system/error_code.hpp>

#include "quelno/platform/file_handle.h"

namespace quelno::platform::open_files {

// Closes descriptor; false with errno when the close reports a failure.
bool close_descriptor(int descriptor) noexcept;

// Opens path for reading without waiting on what is no regular file (a FIFO
// whose writer is not there yet); not open on failure, with error.
file_handle open_without_waiting(const std::string& path, boost::system::error_code& error) noexcept;

}  // namespace quelno::platform::open_files
