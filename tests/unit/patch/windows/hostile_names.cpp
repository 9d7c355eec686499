#include "hostile_names.h"

namespace patch_test {

// cmd.exe runs with delayed expansion on: ! expands as % does. (No > or | : Windows names cannot hold them.)
hostile_names shell_hostile_names() {
    return {"a b &f ^g %PATH% !OS! (h) 'e';i", "old %1 !x!", "patch ^p^ & q", "target & mkdir x", "x"};
}

}  // namespace patch_test
