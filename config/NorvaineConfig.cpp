// NorvaineConfig: keeps the device's pass-thru registry entry.
//   NorvaineConfig           shows the entry in the main dialog (Windows)
//   NorvaineConfig delete    removes the entry, without a window
//   NorvaineConfig ... /m    opens, creates or restamps the entry and ends
#include <string>
#include <vector>

#if defined(_WIN32)

#include "ConfigApp.h"

int main()
{
    CConfigApp theApp;
    theApp.InitInstance();
    return 0;
}

#else

#include "CommandLine.h"
#include "DeviceEntry.h"
#include "platform/system.h"

// No dialogs here: every start that does not delete stamps the entry.
int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    ConfigCommandLine cmd = ParseConfigCommandLine(args, plat::RawCommandLine(argc, argv));
    if (cmd.deleteEntry)
        DeleteDeviceKey();
    else
        StartWithoutWindow(cmd, "this build has no dialogs");
    return 0;
}

#endif
