/*
 * Looks up fixed English texts by resource number in a constant array that load_string searches in
 * order. The table sits in an anonymous namespace, so load_string is its only way in. The table
 * has 66 rows. A number with no row, such as 174, gives an empty text, not a null pointer, so
 * callers can pass the result straight into formatting.
 */
#include "updater/string_table.h"

namespace brennamor_updater {

namespace {

// One row pairs a resource number with a string literal of static storage, so a pointer handed out
// stays valid for the program's whole run.
struct string_entry {
    unsigned id;
    const char* text;
};

// English texts. Rows the updater does not show itself are kept for the launcher's
// translators, who take the whole table.
constexpr string_entry table[] = {
    {129, "Warning"},
    {130, "Your RAM doesn't meet minimal system requirements of Brennamor. Would you like to continue?"},
    {131, "Your CPU doesn't meet minimal system requirements of Brennamor. Would you like to continue?"},
    {132, "Your VRAM doesn't meet minimal system requirements of Brennamor. Would you like to continue?"},
    {133, "Brennamor can be launched only on Windows Vista or later version."},
    {134, "Checking game version..."},
    {135, "The latest version of the game is installed"},
    {136, "Error"},
    {137, "Download is starting..."},
    {138, "Checking downloaded files"},
    {139, "Downloading"},
    {140, "Download complete"},
    {141, "%s left"},
    {142, "MB/s"},
    {143, "KB/s"},
    {144, "bytes/s"},
    {145, "GB"},
    {146, "MB"},
    {147, "KB"},
    {148, "byte"},
    {149, "bytes"},
    {150, "year"},
    {151, "years"},
    {152, "years"},
    {153, "month"},
    {154, "months"},
    {155, "months"},
    {156, "day"},
    {157, "days"},
    {158, "days"},
    {159, "hour"},
    {160, "hours"},
    {161, "hours"},
    {162, "minute"},
    {163, "minutes"},
    {164, "minutes"},
    {165, "second"},
    {166, "seconds"},
    {167, "seconds"},
    {168, "Brennamor or its installer is already running.\nYou may close it and try again."},
    {169, "Updating"},
    {170, "Waiting for updating software..."},
    {171, "Launching updating software..."},
    {172, "Not enough free disk space on drive %s (only %s is available)"},
    {173, "An error has occurred during downloading, retrying..."},
    {175, "An error has occurred during checking current version, retrying..."},
    {176, "Update process termination may break the installed game.\nAre you sure you want to quit?"},
    {177, "Saving downloaded files..."},
    {178, "Server maintenance..."},
    {179, "Running command %s"},
    {180, "Extracting file %s"},
    {181, "Verifying file %s"},
    {182, "Patching file %s"},
    {183, "The entered port number is busy"},
    {184, "The entered port number is invalid"},
    {185, "Package corrupted! Restarting download in %u sec."},
    {187, "Program can't open file"},
    {188, "Program can't close file"},
    {189, "Program can't move file"},
    {190, "An error has occurred during verifying hash"},
    {191, "Package is corrupted"},
    {192, "An error has occurred during running shell command"},
    {215, "Torrent download error"},
    {216, "Direct download error."},
    {217, "Unable to determine size of the files."},
    {218, "Error writing to file."},
};

}  // namespace

// Linear scan from the first row: the first row whose number matches is returned. With 66 rows the
// scan is short, and nothing is built or allocated.
const char* load_string(unsigned id) noexcept {
    for (const string_entry& entry : table)
        if (entry.id == id)
            return entry.text;
    // Reached for any number without a row, for example 174 or 200, and returns an empty literal,
    // never null.
    return "";
}

}  // namespace brennamor_updater
