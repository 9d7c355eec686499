#pragma once
// The failed-check idiom lives at the bottom of the library (quelno/failed_check.h),
// so that the fixed containers, which logging uses, can check without including
// the diagnostics above them; this name stays for the code that has always used it.

#include "quelno/failed_check.h"
