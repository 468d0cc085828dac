#pragma once
// What the statistics writer tests share: the server-wide values they write
// against and the document's opening.

#include <string>

#include "http/statsSnapshot.h"

namespace statsFixtures {

inline const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>";

// maxuser 32, version "2.2.1.109", the clock at 5000.
inline statsServerSnapshot server() {
    statsServerSnapshot s;
    s.maxUser = 32;
    s.version = "2.2.1.109";
    s.now = 5000;
    return s;
}

}  // namespace statsFixtures
