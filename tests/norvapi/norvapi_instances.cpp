// The library's process-wide objects for tests that link the library's code
// directly. They are built at program start like the library's own at load,
// from a registry entry of the process's own that names no device; tests set
// the address and port of their virtual device in theApp.
#include "DeviceStore.h"
#include "J2534APIApp.h"
#include "test_support.h"

namespace {

struct ProcessRegistry {
    ProcessRegistry()
    {
        plat::RegKey key;
        if (plat::RegKey::CreateLocalMachine("Software\\PassThruSupport.04.04\\Tessarine - Norvaine", key) ==
            plat::RegOk) {
            key.SetString("Vendor", "Tessarine");
            key.SetString("Name", "Norvaine");
        }
    }
    testsupport::RegistrySandbox sandbox;  // cleaned when the program ends
};

ProcessRegistry s_registry;

} // namespace

CJ2534APIApp theApp;
CDeviceStore theDeviceStore;
