#include "platform/thread.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace plat {

// A nice value below the default is given to this thread alone. It needs
// privileges (or a nice limit that allows it); without them the thread
// stays at the default, which is no fault.
void SetCurrentThreadPriorityHighest()
{
    const id_t self = static_cast<id_t>(syscall(SYS_gettid));
    (void)setpriority(PRIO_PROCESS, self, -5);
}

} // namespace plat
