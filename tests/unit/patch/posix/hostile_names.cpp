/*
 * Supplies five path names full of shell quotes, dollar signs, backticks, backslashes and
 * separators for the patch tests.
 */
#include "hostile_names.h"

namespace patch_test {

hostile_names shell_hostile_names() {
    return {"a b \"c\" $HOME `x` \\d 'e' &f;g", "old $1", "patch \"p\"", "target $(touch x) `y`", "x"};
}

}  // namespace patch_test
