// The process-wide store the core classes reach, as the library builds it.
#include "DeviceStore.h"

CDeviceStore theDeviceStore;
