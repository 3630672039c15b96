/*
 * Keeps lists of scripted answers and hands them out in the order they were added. Take looks for
 * the first entry that fits a request and TakeFirst uses it up by one, so an earlier script hides
 * a later match until it has run out. One lock covers search and removal together, so two callers
 * cannot share the same last turn.
 */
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

namespace {

// The first element that matches, used up by one; times 0 never runs out.
template <class T, class Match> std::optional<T> TakeFirst(std::deque<T> &list, Match match)
{
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (!match(*it))
            continue;
        // Copied before the erase below, which destroys the element.
        T a = *it;
        if (it->times == 1)
            list.erase(it);
        else if (it->times > 1)
            --it->times;
        return a;
    }
    return std::nullopt;
}

} // namespace

std::optional<ScriptedAnswer> ScriptBook::Take(uint8_t client, uint8_t nodeType, uint8_t nodeId, uint8_t command)
{
    std::lock_guard<std::mutex> lk(m_lock);
    return TakeFirst(m_scripts, [&](const ScriptedAnswer &a) {
        // A negative nodeId or client in the script matches any value.
        return a.nodeType == nodeType && a.command == command && (a.nodeId < 0 || a.nodeId == nodeId) &&
               (a.client < 0 || a.client == client);
    });
}

void IOCtlScriptBook::Add(const IOCtlAnswer &a)
{
    std::lock_guard<std::mutex> lk(m_lock);
    m_scripts.push_back(a);
}

void IOCtlScriptBook::Clear()
{
    std::lock_guard<std::mutex> lk(m_lock);
    m_scripts.clear();
}

std::optional<IOCtlAnswer> IOCtlScriptBook::Take(uint8_t channel, uint32_t code)
{
    std::lock_guard<std::mutex> lk(m_lock);
    return TakeFirst(m_scripts, [&](const IOCtlAnswer &a) {
        return a.code == code && (a.channel < 0 || a.channel == channel);
    });
}

} // namespace devsim
