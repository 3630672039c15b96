// NorvaineConfig: keeps the device's pass-thru registry entry.
//   NorvaineConfig delete    removes the entry, without a window
//   NorvaineConfig ... /m    opens, creates or restamps the entry and ends
#include <cstdio>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "DeviceEntry.h"
#include "platform/system.h"

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    ConfigCommandLine cmd = ParseConfigCommandLine(args, plat::RawCommandLine(argc, argv));
    if (cmd.deleteEntry) {
        DeleteDeviceKey();
        return 0;
    }

    CDeviceEntry entry;
    if (!entry.OpenDeviceKey())
        return 0;
    entry.Restamp(entry.ReadSettings().Logging);
    if (!cmd.silent)
        std::fprintf(stderr, "NorvaineConfig: the configuration dialogs are not built yet; "
                             "the registry entry was stamped as with /m.\n");
    return 0;
}
