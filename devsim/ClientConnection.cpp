#include "ClientConnection.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "Device.h"
#include "platform/byteorder.h"
#include "qvhalcy/qvframe.h"

namespace devsim {

namespace {
const int kSliceMs = 50;
// What is sent to a client that takes no bytes at all for this long is
// dropped. A send once begun is finished, or the client's stream would
// break: a client that takes none of the rest for this long loses its
// connection instead.
const int kSendLimitMs = 5000;
const uint32_t kJoinMs = 5000;
// Bytes read from a client at a time. Little, like the buffers of a real
// device: what waits to be read stays in the client's own buffers, where it
// counts against it, not in the device.
const size_t kReadChunk = 1024;
} // namespace

ClientConnection::ClientConnection(Device &device, plat::SocketHandle s, uint8_t id)
    : m_device(device), m_id(id), m_socket(s), m_connected(true), m_closeRequested(false), m_reset(false),
      m_closed(false), m_stalled(false)
{
    int err = 0;
    plat::SetNonBlocking(s, true, &err);
}

void ClientConnection::SetNoDelay(bool on)
{
    std::lock_guard<std::mutex> lk(m_sendLock);
    int err = 0;
    if (!m_closed)
        plat::SetNoDelay(m_socket, on, &err);
}

ClientConnection::~ClientConnection()
{
    Stop();
    CloseSocket();
}

bool ClientConnection::Start()
{
    return m_reader.Start([this](const std::atomic<bool> &stop) { ReadLoop(stop); });
}

void ClientConnection::RequestClose(bool reset)
{
    if (reset)
        m_reset = true;
    m_closeRequested = true;
    std::lock_guard<std::mutex> lk(m_stallLock);
    m_stallCond.notify_all();
}

void ClientConnection::Stop(bool reset)
{
    RequestClose(reset);
    m_reader.RequestStop();
    m_reader.Join(kJoinMs);
}

void ClientConnection::SetStalled(bool stalled)
{
    std::lock_guard<std::mutex> lk(m_stallLock);
    m_stalled = stalled;
    m_stallCond.notify_all();
}

void ClientConnection::CloseSocket()
{
    std::lock_guard<std::mutex> lk(m_sendLock);
    if (m_closed)
        return;
    m_closed = true;
    if (m_reset)
        plat::AbortSocket(m_socket);
    else
        plat::CloseSocket(m_socket);
    m_socket = plat::kInvalidSocket;
}

bool ClientConnection::Send(const uint8_t *frame, size_t len)
{
    std::lock_guard<std::mutex> lk(m_sendLock);
    if (m_closed)
        return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSendLimitMs);
    size_t sent = 0;
    while (sent < len) {
        int err = 0;
        long n = plat::Send(m_socket, frame + sent, len - sent, &err);
        if (n > 0) {
            // A client that takes bytes is slow, not stalled.
            sent += static_cast<size_t>(n);
            deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSendLimitMs);
            continue;
        }
        if (n < 0 && err != plat::SOCK_EWOULDBLOCK)
            return false;
        if (m_closeRequested)
            return false;
        if (std::chrono::steady_clock::now() >= deadline) {
            if (sent)
                RequestClose(true);
            return false;
        }
        plat::WaitWritable(m_socket, kSliceMs, &err);
    }
    return true;
}

void ClientConnection::ReadLoop(const std::atomic<bool> &stop)
{
    std::vector<uint8_t> buf(64 * 1024);
    size_t have = 0;
    while (!stop && !m_closeRequested) {
        {
            std::unique_lock<std::mutex> lk(m_stallLock);
            if (m_stalled) {
                m_stallCond.wait_for(lk, std::chrono::milliseconds(kSliceMs));
                continue;
            }
        }
        int err = 0;
        int w = plat::WaitReadable(m_socket, kSliceMs, &err);
        if (w == plat::kWaitTimeout)
            continue;
        long n = plat::Recv(m_socket, buf.data() + have, std::min(kReadChunk, buf.size() - have), &err);
        if (n == 0)
            break;
        if (n < 0) {
            if (err == plat::SOCK_EWOULDBLOCK)
                continue;
            break;
        }
        have += static_cast<size_t>(n);
        size_t off = 0;
        bool bad = false;
        while (have - off >= QV_FRAME_HEADER_SIZE) {
            const uint8_t *f = buf.data() + off;
            unsigned int dl = plat::GetBE16(f + 4);
            if (dl > QV_FRAME_MAX_BODY) {
                bad = true;  // no frame is that long: the stream is lost
                break;
            }
            unsigned int flen = qvFrameLengthFor(dl);
            if (have - off < flen)
                break;
            m_device.OnFrame(*this, f, flen);
            off += flen;
        }
        if (bad)
            break;
        std::memmove(buf.data(), buf.data() + off, have - off);
        have -= off;
    }
    CloseSocket();
    // Before the id is free for a new connection.
    m_device.OnClientClosing(*this);
    m_connected = false;
    m_device.OnDisconnect(*this);
}

} // namespace devsim
