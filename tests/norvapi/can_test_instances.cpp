// The library's process-wide objects, in the order the library builds them.
#include "DeviceStore.h"
#include "J2534APIApp.h"

CJ2534APIApp theApp;
CDeviceStore theDeviceStore;
