#include "Scripts.h"

namespace devsim {

void ScriptBook::Add(const ScriptedAnswer &a)
{
    std::lock_guard<std::mutex> lk(m_lock);
    m_scripts.push_back(a);
}

void ScriptBook::Clear()
{
    std::lock_guard<std::mutex> lk(m_lock);
    m_scripts.clear();
}

std::optional<ScriptedAnswer> ScriptBook::Take(uint8_t client, uint8_t nodeType, uint8_t nodeId, uint8_t command)
{
    std::lock_guard<std::mutex> lk(m_lock);
    for (auto it = m_scripts.begin(); it != m_scripts.end(); ++it) {
        if (it->nodeType != nodeType || it->command != command)
            continue;
        if (it->nodeId >= 0 && it->nodeId != nodeId)
            continue;
        if (it->client >= 0 && it->client != client)
            continue;
        ScriptedAnswer a = *it;
        if (it->times == 1)
            m_scripts.erase(it);
        else if (it->times > 1)
            --it->times;
        return a;
    }
    return std::nullopt;
}

} // namespace devsim
