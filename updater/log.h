/*
 * Sends every updater log line through QUELNO_LOG on the "brennamor_updater" channel; each level
 * macro only fixes the level and passes its printf-style arguments on unchanged.
 */
#pragma once
// The updater logs on its own channel.

#include "quelno/logging/log.h"

#define UPDATER_LOG(level, ...) QUELNO_LOG("brennamor_updater", (level), __VA_ARGS__)
#define UPDATER_LOG_ERROR(...) UPDATER_LOG(::quelno::logging::level_error, __VA_ARGS__)
#define UPDATER_LOG_WARNING(...) UPDATER_LOG(::quelno::logging::level_warning, __VA_ARGS__)
#define UPDATER_LOG_INFO(...) UPDATER_LOG(::quelno::logging::level_info, __VA_ARGS__)
#define UPDATER_LOG_DEBUG(...) UPDATER_LOG(::quelno::logging::level_debug, __VA_ARGS__)
