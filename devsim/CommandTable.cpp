/*
 * Routes a command to the handler registered for its node type and command id, once the type's
 * check accepts the node id. Registering a pair again replaces its handler.
 */
#include "CommandTable.h"

#include "qvhalcy/qvstatus.h"

namespace devsim {

namespace {
// Type 2 with command 0x10 gives 0x0210, so no two pairs share a key.
uint16_t Key(uint8_t nodeType, uint8_t command) { return static_cast<uint16_t>((nodeType << 8) | command); }
} // namespace

void CommandTable::RegisterNode(uint8_t nodeType, NodeCheck check) { m_nodes[nodeType] = std::move(check); }

void CommandTable::Register(uint8_t nodeType, uint8_t command, CommandHandler handler)
{
    m_handlers[Key(nodeType, command)] = std::move(handler);
}

Answer CommandTable::Dispatch(CommandContext &ctx) const
{
    Answer a;
    const Command &c = ctx.command;
    auto node = m_nodes.find(c.nodeType);
    if (node == m_nodes.end()) {
        a.code = QV_ERR_INVALID_DESTINATION;
        return a;
    }
    // Checked first, so a wrong node is reported ahead of an unknown command.
    if (uint32_t code = node->second(ctx.device, c.nodeId)) {
        a.code = code;
        return a;
    }
    auto h = m_handlers.find(Key(c.nodeType, c.id));
    if (h == m_handlers.end()) {
        a.code = QV_ERR_UNRECOGNIZED_COMMAND;
        return a;
    }
    return h->second(ctx);
}

} // namespace devsim
