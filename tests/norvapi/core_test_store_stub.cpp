// Stands in for the device store's own construction where the store is not
// part of the library: only the session object and the device channel table.
#include "DeviceStore.h"

CDeviceStore::CDeviceStore() : m_pSession(new qvHalcyra), m_ChannelCount(0)
{
    for (uint32_t i = 0; i < 15; ++i) {
        m_ChannelTypes[i] = m_ChannelSubtypes[i] = m_ChannelKind[i] = 0;
        m_ChannelFamily[i] = -1;
    }
}

CDeviceStore::~CDeviceStore() { delete m_pSession; }
