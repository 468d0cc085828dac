/*
 * Holds the process's one maker table, built with null entries on first call.
 */
#include "http/listenerMakers.h"

namespace listenerMakers {

table& get() {
    static table t;
    return t;
}

}  // namespace listenerMakers
