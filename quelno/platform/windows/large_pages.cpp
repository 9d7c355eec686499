#include "quelno/platform/large_pages.h"

namespace quelno::platform {

// Windows gives large pages only to processes holding the lock-pages
// privilege, and only at allocation: there is no advice to give afterwards.
void advise_large_pages(void*, std::size_t) noexcept {}

}  // namespace quelno::platform
