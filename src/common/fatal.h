#pragma once

#include <functional>
#include <string>

namespace brevakt::common {

// Where library code turns when the system must stop: a broken installation (a message ID that
// no message file has) or a data file that the operator's settings cannot be written to. The
// entry's handler prints text on standard error, flushes the log and ends the process with
// status; libraries never end the process themselves. A handler that returns (a test's) lets the
// caller carry on with its fallback.
using Fatal = std::function<void(const std::string& text, int status)>;

}  // namespace brevakt::common
