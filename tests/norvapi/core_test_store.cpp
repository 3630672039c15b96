// The process-wide objects the core classes reach, built in the library's order.
#include "DeviceStore.h"
#include "J2534APIApp.h"

CJ2534APIApp theApp;
CDeviceStore theDeviceStore;
