#pragma once

#include <string>

namespace treacle {

// The lower-case description of an errno value: "connection refused". The
// texts that callers search for ("refused", "network is unreachable") must be
// lower-case, which the C library's own texts are not.
std::string ErrnoText(int err);

}  // namespace treacle
