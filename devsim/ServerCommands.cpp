// The commands of the server node (SD_SERVER, 0): registration, the device
// configuration, the clock, options, sort mode and broadcast reception.
#include <cstring>

#include "Device.h"
#include "platform/byteorder.h"
#include "qvhalcy/qvhalcyra.h"

namespace devsim {

namespace {

Answer Register(CommandContext &x)
{
    const std::vector<uint8_t> &d = x.command.data;
    if (d.size() < QV_REGISTER_USER_SIZE + QV_REGISTER_PASSWORD_SIZE)
        return Code(QV_ERR_INVALID_LENGTH);
    const char *user = reinterpret_cast<const char *>(d.data());
    std::string name(user, strnlen(user, QV_REGISTER_USER_SIZE));
    x.client.WithState([&](ClientState &s) {
        s.registered = true;
        s.user = name;
    });
    Answer a;
    a.data.push_back(x.client.Id());
    return a;
}

Answer GetConfig(CommandContext &x)
{
    Answer a;
    a.data = x.device.ConfigBlock();
    return a;
}

Answer GetTime(CommandContext &x)
{
    uint64_t t = x.device.Clock().Now();
    Answer a;
    a.data.resize(8);
    plat::PutBE32(&a.data[0], static_cast<uint32_t>(t >> 32));
    plat::PutBE32(&a.data[4], static_cast<uint32_t>(t));
    return a;
}

Answer SetTime(CommandContext &x)
{
    const std::vector<uint8_t> &d = x.command.data;
    if (d.size() < 8)
        return Code(QV_ERR_INVALID_LENGTH);
    x.device.Clock().Set((uint64_t(plat::GetBE32(&d[0])) << 32) | plat::GetBE32(&d[4]));
    return Answer();
}

Answer SetOption(CommandContext &x)
{
    const std::vector<uint8_t> &d = x.command.data;
    if (d.empty())
        return Code(QV_ERR_INVALID_LENGTH);
    // Bit 0 is the one option there is.
    if (d[0] & ~1u)
        return Code(QV_ERR_UNSUPPORTED);
    x.client.WithState([&](ClientState &s) { s.options = d[0]; });
    // Option bit 0: the server's side of the connection sends without delay,
    // so that answers do not wait behind bus traffic for an acknowledgement.
    x.client.SetNoDelay((d[0] & 1) != 0);
    return Answer();
}

Answer SetSort(CommandContext &x)
{
    const std::vector<uint8_t> &d = x.command.data;
    if (d.empty())
        return Code(QV_ERR_INVALID_LENGTH);
    x.client.WithState([&](ClientState &s) { s.sortMode = d[0]; });
    return Answer();
}

Answer Broadcast(CommandContext &x, bool on)
{
    x.client.WithState([&](ClientState &s) { s.broadcast = on; });
    return Answer();
}

} // namespace

void RegisterServerCommands(CommandTable &t)
{
    t.Register(SD_SERVER, CMD_SERVER_REGISTER, Register);
    t.Register(SD_SERVER, CMD_GET_CONFIG, GetConfig);
    t.Register(SD_SERVER, CMD_GET_TIME, GetTime);
    t.Register(SD_SERVER, CMD_SET_TIME, SetTime);
    t.Register(SD_SERVER, CMD_SERVER_SET_OPT, SetOption);
    t.Register(SD_SERVER, CMD_SERVER_SET_SORT, SetSort);
    t.Register(SD_SERVER, CMD_BCAST_ON, [](CommandContext &x) { return Broadcast(x, true); });
    t.Register(SD_SERVER, CMD_BCAST_OFF, [](CommandContext &x) { return Broadcast(x, false); });
}

} // namespace devsim
