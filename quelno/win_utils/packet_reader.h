#pragma once
// A bounded cursor over a received payload: every read fails instead of
// reading past what was received.

#include "quelno/byte_cursor.h"

namespace quelno::win_utils {

using packet_reader = quelno::byte_reader;

}  // namespace quelno::win_utils
