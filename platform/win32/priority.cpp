/*
 * Raises the calling thread's priority; a refusal by Windows goes unreported.
 */
#include "platform/thread.h"

#include <windows.h>

namespace plat {

void SetCurrentThreadPriorityHighest() { ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_HIGHEST); }

} // namespace plat
