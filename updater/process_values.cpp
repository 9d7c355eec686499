/*
 * Gives the whole process one shared process_values, built on its first call.
 */
#include "updater/process_values.h"

namespace brennamor_updater {

process_values& process() noexcept {
    static process_values values;
    return values;
}

}  // namespace brennamor_updater
