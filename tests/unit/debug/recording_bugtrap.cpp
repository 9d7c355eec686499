// A stand-in crash reporter for tests: records every call, in order, with its
// arguments, for the test to read back through bt_test_recorded_calls. Built
// twice: complete, and without BT_SetReportFilePath (WITHOUT_LAST_ENTRY).

#include <cstdint>
#include <cstdio>
#include <string>

// ENTRY gives each function C linkage and default visibility, so each is exported under its plain,
// unmangled name even where the build hides symbols by default.
#define ENTRY extern "C" __attribute__((visibility("default")))

namespace {
// The whole log: one line per call, "Name(arguments)\n", appended in call order and never cleared
// here.
std::string g_calls;

// For example, record("BT_SetAppName", "demo") appends "BT_SetAppName(demo)\n".
void record(const char* name, const std::string& arguments) {
    g_calls += name;
    g_calls += "(" + arguments + ")\n";
}

// Lowercase hex with a 0x prefix, e.g. 255 gives "0xff"; 16 bytes hold the longest 32-bit value,
// "0xffffffff", with its NUL.
std::string hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}
}  // namespace

// The pointer is only good until the next recorded call, because appending may move the string's
// buffer.
ENTRY const char* bt_test_recorded_calls() { return g_calls.c_str(); }

ENTRY void BT_CallCppFilter() { record("BT_CallCppFilter", ""); }
ENTRY void BT_SetUserMessage(const char* text) { record("BT_SetUserMessage", text); }
ENTRY void BT_InstallSehFilter() { record("BT_InstallSehFilter", ""); }
ENTRY void BT_SetDialogMessage(int kind, const char* text) {
    record("BT_SetDialogMessage", std::to_string(kind) + ", " + text);
}
ENTRY void BT_SetAppName(const char* name) { record("BT_SetAppName", name); }
ENTRY void BT_SetReportFormat(unsigned format) { record("BT_SetReportFormat", std::to_string(format)); }
// Flags and dump type are recorded in hex, while format and activity type are recorded in decimal.
ENTRY void BT_SetFlags(unsigned flags) { record("BT_SetFlags", hex(flags)); }
ENTRY void BT_SetDumpType(unsigned type) { record("BT_SetDumpType", hex(type)); }
ENTRY void BT_SetSupportEMail(const char* address) { record("BT_SetSupportEMail", address); }
ENTRY void BT_SetSupportURL(const char* address) { record("BT_SetSupportURL", address); }
// Host, then the port in decimal, e.g. "BT_SetSupportServer(host, 80)".
ENTRY void BT_SetSupportServer(const char* host, std::uint16_t port) {
    record("BT_SetSupportServer", std::string(host) + ", " + std::to_string(port));
}
ENTRY void BT_SetAppVersion(const char* version) { record("BT_SetAppVersion", version); }
ENTRY void BT_SetActivityType(unsigned type) { record("BT_SetActivityType", std::to_string(type)); }
ENTRY void BT_AddLogFile(const char* path) { record("BT_AddLogFile", path); }
#ifndef WITHOUT_LAST_ENTRY
// Left out when WITHOUT_LAST_ENTRY is defined, so that build exports every entry except this one.
ENTRY void BT_SetReportFilePath(const char* folder) { record("BT_SetReportFilePath", folder); }
#endif
