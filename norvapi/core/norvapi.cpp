// The library's process-wide objects. Built in this order when the library
// loads and destroyed in reverse when it unloads, so the log outlives
// everything that writes to it.
#include "DeviceStore.h"
#include "J2534APIApp.h"

CJ2534APIApp theApp;
CDeviceStore theDeviceStore;

#if defined(_WIN32)
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    // Runs before the destructors above. A process that ends (reserved not
    // null) has had its other threads ended already: the receive and writer
    // threads the clean-up would wait for are gone.
    if (reason == DLL_PROCESS_DETACH && reserved)
        theDeviceStore.AbandonAtExit();
    return TRUE;
}
#endif
