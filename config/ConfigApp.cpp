#include "ConfigApp.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "ConfigDlg.h"
#include "DeviceEntry.h"
#include "platform/system.h"

bool CConfigApp::InitInstance()
{
    // Standard controls only: there is no control container to enable.
    std::vector<std::string> args;
    for (int i = 1; i < __argc; ++i)
        args.emplace_back(__argv[i]);
    ConfigCommandLine cmd = ParseConfigCommandLine(args, plat::RawCommandLine(__argc, __argv));
    if (cmd.deleteEntry) {
        DeleteDeviceKey();
        return false;
    }
    CConfigDlg dlg(cmd.silent);
    dlg.DoModal();
    // No window could be made (no desktop to show it on): stamp all the same.
    if (!dlg.Initialised())
        StartWithoutWindow(cmd, "no window could be opened");
    return false;
}
