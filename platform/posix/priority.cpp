#include "platform/thread.h"

namespace plat {

// Raising a thread above normal needs privileges here; the scheduler's
// default treats an I/O-bound thread well enough.
void SetCurrentThreadPriorityHighest() {}

} // namespace plat
