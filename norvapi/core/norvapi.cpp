// The library's process-wide objects. Built in this order when the library
// loads and destroyed in reverse when it unloads, so the log outlives
// everything that writes to it.
#include "DeviceStore.h"
#include "J2534APIApp.h"

CJ2534APIApp theApp;
CDeviceStore theDeviceStore;
