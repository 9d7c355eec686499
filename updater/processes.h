#pragma once
// Other processes of the updater's executable.

namespace brennamor_updater {

// True while more than one process of the updater's executable runs.
bool two_updaters_running();

}  // namespace brennamor_updater
