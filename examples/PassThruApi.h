// The fifteen exports of a pass-thru library, resolved by name after the
// library was loaded at run time.
#pragma once
#include <string>
#include <vector>

#include "j2534.h"
#include "platform/library.h"

struct PassThruApi {
    PFN_PassThruOpen Open = nullptr;
    PFN_PassThruClose Close = nullptr;
    PFN_PassThruConnect Connect = nullptr;
    PFN_PassThruDisconnect Disconnect = nullptr;
    PFN_PassThruReadMsgs ReadMsgs = nullptr;
    PFN_PassThruWriteMsgs WriteMsgs = nullptr;
    PFN_PassThruStartPeriodicMsg StartPeriodicMsg = nullptr;
    PFN_PassThruStopPeriodicMsg StopPeriodicMsg = nullptr;
    PFN_PassThruStartMsgFilter StartMsgFilter = nullptr;
    PFN_PassThruStopMsgFilter StopMsgFilter = nullptr;
    PFN_PassThruSetProgrammingVoltage SetProgrammingVoltage = nullptr;
    PFN_PassThruReadVersion ReadVersion = nullptr;
    PFN_PassThruGetLastError GetLastError = nullptr;
    PFN_PassThruIoctl Ioctl = nullptr;
    PFN_PassThruReadSerialNum ReadSerialNum = nullptr;

    // Resolves all fifteen; the names the library lacks go to *missing.
    bool Resolve(const plat::SharedLibrary &library, std::vector<std::string> *missing);
};
