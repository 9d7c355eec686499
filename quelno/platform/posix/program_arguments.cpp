/*
 * Builds program_arguments from the argc entries of argv.
 */
#include "quelno/platform/program_arguments.h"

namespace quelno::platform {

program_arguments::program_arguments(int argc, char** argv) : m_text(argv, argv + argc) {
    point_at_text();
}

}  // namespace quelno::platform
