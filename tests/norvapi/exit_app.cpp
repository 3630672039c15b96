// An application that ends without closing what it opened: it loads the
// pass-thru library, opens the device of its registry entry, connects a CAN
// channel with a filter, writes and reads, and then leaves, by exit() or by
// returning from main as its argument says ("exit" or "return"), or unloads
// the library first and then returns ("unload"). Exit code
// 0 once all of that worked; 2 and a line on stderr when a step failed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "j2534.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

void *Symbol(void *module, const char *name)
{
#if defined(_WIN32)
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(module), name));
#else
    return dlsym(module, name);
#endif
}

int Fail(const char *step, long code)
{
    std::fprintf(stderr, "%s: %ld\n", step, code);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string how = argc > 1 ? argv[1] : "exit";
#if defined(_WIN32)
    void *module = LoadLibraryA("norvapi.dll");
#else
    void *module = dlopen(NORVAPI_LIBRARY, RTLD_NOW | RTLD_LOCAL);
#endif
    if (!module)
        return Fail("load", 0);
    auto open = reinterpret_cast<PFN_PassThruOpen>(Symbol(module, "PassThruOpen"));
    auto connect = reinterpret_cast<PFN_PassThruConnect>(Symbol(module, "PassThruConnect"));
    auto filter = reinterpret_cast<PFN_PassThruStartMsgFilter>(Symbol(module, "PassThruStartMsgFilter"));
    auto write = reinterpret_cast<PFN_PassThruWriteMsgs>(Symbol(module, "PassThruWriteMsgs"));
    auto read = reinterpret_cast<PFN_PassThruReadMsgs>(Symbol(module, "PassThruReadMsgs"));
    if (!open || !connect || !filter || !write || !read)
        return Fail("symbols", 0);

    uint32_t device = 0, channel = 0, filterId = 0;
    long r = open(nullptr, &device);
    if (r != J2534_STATUS_NOERROR)
        return Fail("open", r);
    if ((r = connect(device, CAN, 1u << 24, 500000, &channel)) != J2534_STATUS_NOERROR)
        return Fail("connect", r);
    PASSTHRU_MSG mask, pattern, msg;
    std::memset(&mask, 0, sizeof mask);
    mask.ProtocolID = CAN;
    mask.DataSize = 4;
    pattern = mask;
    if ((r = filter(channel, PASS_FILTER, &mask, &pattern, nullptr, &filterId)) != J2534_STATUS_NOERROR)
        return Fail("filter", r);
    msg = mask;
    msg.DataSize = 6;
    msg.Data[2] = 0x07;
    msg.Data[3] = 0xE0;
    uint32_t n = 1;
    if ((r = write(channel, &msg, &n, 1000)) != J2534_STATUS_NOERROR)
        return Fail("write", r);
    n = 1;
    read(channel, &msg, &n, 0);
    if (how == "exit")
        std::exit(0);
    if (how == "unload") {
#if defined(_WIN32)
        FreeLibrary(static_cast<HMODULE>(module));
#else
        dlclose(module);
#endif
    }
    return 0;
}
