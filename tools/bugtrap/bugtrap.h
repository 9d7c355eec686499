#pragma once
// The entry points of our crash reporter. The program finds them by name at run
// time; a crash reporter with the same entry points can take this one's place.
//
// What it does: it keeps the texts and files it is given; after a crash (its
// handler is called by the program once the program's own report is written) it
// writes a report folder beside the first file (the log copy) holding
// "report.txt" (the settings, the crash's lines from the end of the log copy
// and the user message) and a copy of every file, and, when a support server is set,
// posts the report there over HTTP.

#include <cstdint>

#define BUGTRAP_API extern "C" __attribute__((visibility("default")))

BUGTRAP_API void BT_CallCppFilter();
BUGTRAP_API void BT_SetUserMessage(const char* text);
BUGTRAP_API void BT_InstallSehFilter();
BUGTRAP_API void BT_SetDialogMessage(int kind, const char* text);
BUGTRAP_API void BT_SetAppName(const char* name);
BUGTRAP_API void BT_SetReportFormat(unsigned format);
BUGTRAP_API void BT_SetFlags(unsigned flags);
BUGTRAP_API void BT_SetDumpType(unsigned type);
BUGTRAP_API void BT_SetSupportEMail(const char* address);
BUGTRAP_API void BT_SetSupportURL(const char* address);
BUGTRAP_API void BT_SetSupportServer(const char* host, std::uint16_t port);
BUGTRAP_API void BT_SetAppVersion(const char* version);
BUGTRAP_API void BT_SetActivityType(unsigned type);
BUGTRAP_API void BT_AddLogFile(const char* path);
BUGTRAP_API void BT_SetReportFilePath(const char* folder);
