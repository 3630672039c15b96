// One client connection of the device: reads whole frames and hands them to
// the device, and sends frames to the client one at a time.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/socket.h"
#include "platform/thread.h"

namespace devsim {

class Device;

// What the server keeps per client.
struct ClientState {
    bool registered = false;
    std::string user;
    bool broadcast = false;
    uint8_t sortMode = 0;
    uint8_t options = 0;
};

class ClientConnection {
public:
    ClientConnection(Device &device, plat::SocketHandle s, uint8_t id);
    ~ClientConnection();
    ClientConnection(const ClientConnection &) = delete;
    ClientConnection &operator=(const ClientConnection &) = delete;

    uint8_t Id() const { return m_id; }
    bool Start();
    // Closes the connection (with a reset when asked) and waits for the
    // reader to end.
    void Stop(bool reset = false);
    // Asks the reader to close the connection; returns at once.
    void RequestClose(bool reset);
    bool Connected() const { return m_connected; }
    // The connection is to close: whatever waits for it gives up.
    bool CloseRequested() const { return m_closeRequested; }

    // Sends whole frames; false when the connection is gone, or the client
    // took none of the bytes within a few seconds. Once some bytes have
    // gone, the rest follow, as slowly as the client takes them; a client
    // that takes none of them for as long is disconnected.
    bool Send(const uint8_t *frame, size_t len);

    void SetStalled(bool stalled);
    // Sends small frames at once rather than gathering them (TCP_NODELAY).
    void SetNoDelay(bool on);

    // The client's state, under its own lock.
    template <class F> auto WithState(F f) -> decltype(f(*static_cast<ClientState *>(nullptr)))
    {
        std::lock_guard<std::mutex> lk(m_stateLock);
        return f(m_state);
    }

private:
    void ReadLoop(const std::atomic<bool> &stop);
    void CloseSocket();

    Device &m_device;
    const uint8_t m_id;
    plat::SocketHandle m_socket;
    plat::Thread m_reader;
    std::atomic<bool> m_connected;
    std::atomic<bool> m_closeRequested;
    std::atomic<bool> m_reset;

    std::mutex m_sendLock;  // also guards closing the socket
    bool m_closed;

    std::mutex m_stallLock;
    std::condition_variable m_stallCond;
    bool m_stalled;

    std::mutex m_stateLock;
    ClientState m_state;
};

} // namespace devsim
