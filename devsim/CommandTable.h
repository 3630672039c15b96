// Dispatch of commands on (destination node type, command id). Each part of
// the device registers the nodes it serves and the commands they answer.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace devsim {

class Device;
class ClientConnection;

// One command frame as received.
struct Command {
    uint8_t client = 0;
    uint8_t nodeType = 0;  // destination node of the command
    uint8_t nodeId = 0;
    uint8_t id = 0;
    uint8_t context = 0;
    std::vector<uint8_t> data;  // command data after the 4-byte command header
};

// What the addressed node answers.
struct Answer {
    uint32_t code = 0;
    std::vector<uint8_t> data;
    uint8_t sourceType = 0;  // node type the answer comes from; 0: the addressed one
};

// An answer of a return code without data.
inline Answer Code(uint32_t code)
{
    Answer a;
    a.code = code;
    return a;
}

struct CommandContext {
    Device &device;
    ClientConnection &client;
    const Command &command;
};

typedef std::function<Answer(CommandContext &)> CommandHandler;
// 0 when the node id names a node of the type, else the return code to answer.
typedef std::function<uint32_t(Device &, uint8_t nodeId)> NodeCheck;

// Filled while the device is built, read-only once it serves.
class CommandTable {
public:
    void RegisterNode(uint8_t nodeType, NodeCheck check);
    void Register(uint8_t nodeType, uint8_t command, CommandHandler handler);
    Answer Dispatch(CommandContext &ctx) const;

private:
    std::map<uint8_t, NodeCheck> m_nodes;
    std::map<uint16_t, CommandHandler> m_handlers;
};

} // namespace devsim
