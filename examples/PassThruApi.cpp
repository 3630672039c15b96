/*
 * Looks up each export by name in a loaded library and stores its address in the matching member,
 * gathering the names not found so that one pass reports them all.
 */
#include "PassThruApi.h"

namespace {

template <class Fn>
void Take(const plat::SharedLibrary &library, const char *name, Fn &fn, std::vector<std::string> &missing)
{
    // The pointer type comes from the member passed in, so name and member must belong together. A
    // failed lookup leaves the member null.
    fn = reinterpret_cast<Fn>(library.Symbol(name));
    if (!fn)
        missing.push_back(name);
}

} // namespace

bool PassThruApi::Resolve(const plat::SharedLibrary &library, std::vector<std::string> *missing)
{
    std::vector<std::string> lacking;
    Take(library, "PassThruOpen", Open, lacking);
    Take(library, "PassThruClose", Close, lacking);
    Take(library, "PassThruConnect", Connect, lacking);
    Take(library, "PassThruDisconnect", Disconnect, lacking);
    Take(library, "PassThruReadMsgs", ReadMsgs, lacking);
    Take(library, "PassThruWriteMsgs", WriteMsgs, lacking);
    Take(library, "PassThruStartPeriodicMsg", StartPeriodicMsg, lacking);
    Take(library, "PassThruStopPeriodicMsg", StopPeriodicMsg, lacking);
    Take(library, "PassThruStartMsgFilter", StartMsgFilter, lacking);
    Take(library, "PassThruStopMsgFilter", StopMsgFilter, lacking);
    Take(library, "PassThruSetProgrammingVoltage", SetProgrammingVoltage, lacking);
    Take(library, "PassThruReadVersion", ReadVersion, lacking);
    Take(library, "PassThruGetLastError", GetLastError, lacking);
    Take(library, "PassThruIoctl", Ioctl, lacking);
    Take(library, "PassThruReadSerialNum", ReadSerialNum, lacking);
    // Replaces what the caller's list held, so success empties it. After a false result the
    // members that were found stay set.
    if (missing)
        *missing = lacking;
    return lacking.empty();
}
