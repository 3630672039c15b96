/*
 * Provides IPv4 TCP sockets over Winsock. SocketStartup must succeed before a socket is made, and
 * each success is paired with one SocketCleanup. Addresses and ports cross this interface in host
 * byte order and are swapped inside. Failures show in the return value, with the Winsock error
 * number stored through err where the caller passed one. A connect with a time limit runs through
 * SetNonBlocking, ConnectStart, WaitConnect and PendingError.
 */
#include "platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <mutex>

namespace plat {

namespace {

SOCKET Sock(SocketHandle s) { return static_cast<SOCKET>(s); }

void SetErr(int *err, int value)
{
    if (err)
        *err = value;
}

sockaddr_in MakeAddress(uint32_t address, uint16_t port)
{
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address);
    return sa;
}

// 1500 ms becomes 1 s and 500000 us. A negative time gives null, which makes select wait without
// limit, while 0 makes it poll.
timeval *ToTimeval(int ms, timeval *tv)
{
    if (ms < 0)
        return nullptr;
    tv->tv_sec = ms / 1000;
    tv->tv_usec = (ms % 1000) * 1000;
    return tv;
}

// One select on one socket: readable, writable or error condition.
int Select(SocketHandle s, bool read, bool write, bool except, int ms, bool *wasWritable, int *err)
{
    fd_set rs, ws, es;
    FD_ZERO(&rs);
    FD_ZERO(&ws);
    FD_ZERO(&es);
    if (read)
        FD_SET(Sock(s), &rs);
    if (write)
        FD_SET(Sock(s), &ws);
    if (except)
        FD_SET(Sock(s), &es);
    timeval tv;
    // Winsock ignores the first argument. Sets not asked for are passed as null, and at least one
    // must be asked for, or select fails.
    int r = ::select(0, read ? &rs : nullptr, write ? &ws : nullptr, except ? &es : nullptr, ToTimeval(ms, &tv));
    if (r == SOCKET_ERROR) {
        SetErr(err, WSAGetLastError());
        return kWaitFailed;
    }
    // Lets the caller tell a writable socket from one in the error set, as both return kWaitReady.
    // It is false after a timeout and not written when select fails.
    if (wasWritable)
        *wasWritable = r > 0 && write && FD_ISSET(Sock(s), &ws);
    return r == 0 ? kWaitTimeout : kWaitReady;
}

// Guards the count of successful startups, so that cleanup does not release more than this code
// acquired.
std::mutex g_startupLock;
int g_startups = 0;

} // namespace

bool SocketStartup()
{
    std::lock_guard<std::mutex> lk(g_startupLock);
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 0), &data) != 0)
        return false;
    ++g_startups;
    return true;
}

void SocketCleanup()
{
    std::lock_guard<std::mutex> lk(g_startupLock);
    // A surplus cleanup is ignored instead of taking away a Winsock reference held by other code
    // in the process.
    if (g_startups > 0) {
        --g_startups;
        WSACleanup();
    }
}

bool ParseIPv4(const char *text, uint32_t *address)
{
    if (!text)
        return false;
    // inet_addr accepts short forms too, like the classic resolver path did;
    // INADDR_NONE is only valid for the literal broadcast address.
    unsigned long a = inet_addr(text);
    // The broadcast address has the same value as the failure code, so only its text can tell them
    // apart.
    if (a == INADDR_NONE && std::strcmp(text, "255.255.255.255") != 0)
        return false;
    *address = ntohl(a);
    return true;
}

SocketHandle TcpSocket(int *err)
{
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        SetErr(err, WSAGetLastError());
        return kInvalidSocket;
    }
    // Sockets start out inheritable; a child process holding a copy would keep the connection open
    // after it is closed here.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return static_cast<SocketHandle>(s);
}

bool SetNonBlocking(SocketHandle s, bool on, int *err)
{
    u_long v = on ? 1 : 0;
    if (ioctlsocket(Sock(s), FIONBIO, &v) != 0) {
        SetErr(err, WSAGetLastError());
        return false;
    }
    return true;
}

// Returns 0 when connected at once, else the Winsock error. On a non-blocking socket
// WSAEWOULDBLOCK means the attempt is under way, and WaitConnect can follow it.
int ConnectStart(SocketHandle s, uint32_t address, uint16_t port)
{
    sockaddr_in sa = MakeAddress(address, port);
    if (::connect(Sock(s), reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0)
        return 0;
    return WSAGetLastError();
}

int WaitConnect(SocketHandle s, int ms, bool *writable, int *err)
{
    // A failed connect is reported in the error set, not as writable.
    return Select(s, false, true, true, ms, writable, err);
}

// The return value tells whether the query worked, not whether the socket is well: a refused
// connect gives true with the error number in pending. Reading SO_ERROR also clears it, so the
// number should be kept.
bool PendingError(SocketHandle s, int *pending, int *err)
{
    int value = 0;
    int len = sizeof value;
    if (getsockopt(Sock(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&value), &len) != 0) {
        SetErr(err, WSAGetLastError());
        return false;
    }
    *pending = value;
    return true;
}

// Also ready when the peer has closed, where Recv then gives 0, and on a listener when a
// connection is waiting.
int WaitReadable(SocketHandle s, int ms, int *err) { return Select(s, true, false, false, ms, nullptr, err); }
int WaitWritable(SocketHandle s, int ms, int *err) { return Select(s, false, true, false, ms, nullptr, err); }

long Send(SocketHandle s, const void *data, size_t n, int *err)
{
    // Winsock takes an int length, so a larger request is cut. Fewer bytes than asked may be sent
    // in any case, and the caller has to go on from the returned count.
    int chunk = n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(n);
    int r = ::send(Sock(s), static_cast<const char *>(data), chunk, 0);
    if (r == SOCKET_ERROR) {
        SetErr(err, WSAGetLastError());
        return -1;
    }
    return r;
}

long Recv(SocketHandle s, void *data, size_t n, int *err)
{
    int chunk = n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(n);
    int r = ::recv(Sock(s), static_cast<char *>(data), chunk, 0);
    if (r == SOCKET_ERROR) {
        SetErr(err, WSAGetLastError());
        return -1;
    }
    // 0 means the peer closed its side in order, provided n was not 0.
    return r;
}

bool SetNoDelay(SocketHandle s, bool on, int *err)
{
    BOOL v = on ? TRUE : FALSE;
    if (setsockopt(Sock(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&v), sizeof v) != 0) {
        SetErr(err, WSAGetLastError());
        return false;
    }
    return true;
}

bool GetNoDelay(SocketHandle s, bool *on)
{
    BOOL v = FALSE;
    int len = sizeof v;
    if (getsockopt(Sock(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char *>(&v), &len) != 0)
        return false;
    *on = v != FALSE;
    return true;
}

// A size of 0 or less leaves that buffer alone. The receive size is still tried after the send
// size failed, and the result is true only if no attempt failed.
bool SetBufferSizes(SocketHandle s, int sendBytes, int recvBytes)
{
    bool ok = true;
    if (sendBytes > 0)
        ok = setsockopt(Sock(s), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char *>(&sendBytes),
                        sizeof sendBytes) == 0 && ok;
    if (recvBytes > 0)
        ok = setsockopt(Sock(s), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char *>(&recvBytes),
                        sizeof recvBytes) == 0 && ok;
    return ok;
}

// Stops both directions but keeps the handle, which still has to be closed.
void ShutdownSocket(SocketHandle s) { ::shutdown(Sock(s), SD_BOTH); }

void CloseSocket(SocketHandle s)
{
    if (s != kInvalidSocket)
        ::closesocket(Sock(s));
}

void AbortSocket(SocketHandle s)
{
    if (s == kInvalidSocket)
        return;
    linger l;
    l.l_onoff = 1;
    l.l_linger = 0;
    // Lingering for zero seconds makes closesocket drop unsent data and reset the connection
    // instead of closing it in order.
    setsockopt(Sock(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char *>(&l), sizeof l);
    ::closesocket(Sock(s));
}

// Returns a listening socket or kInvalidSocket. With port 0 the system picks a free port, which
// LocalPort can then read.
SocketHandle ListenTcp(uint32_t address, uint16_t port, int backlog, int *err)
{
    SocketHandle s = TcpSocket(err);
    if (s == kInvalidSocket)
        return s;
    // Exclusive use, so two servers never share a port by accident.
    BOOL one = TRUE;
    setsockopt(Sock(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&one), sizeof one);
    sockaddr_in sa = MakeAddress(address, port);
    if (::bind(Sock(s), reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 ||
        ::listen(Sock(s), backlog) != 0) {
        // Read before closesocket, which may replace the last error.
        SetErr(err, WSAGetLastError());
        ::closesocket(Sock(s));
        return kInvalidSocket;
    }
    return s;
}

uint16_t LocalPort(SocketHandle s)
{
    sockaddr_in sa;
    int len = sizeof sa;
    // 0 stands for failure here, and is also what a socket bound to no port yet would give.
    if (getsockname(Sock(s), reinterpret_cast<sockaddr *>(&sa), &len) != 0)
        return 0;
    return ntohs(sa.sin_port);
}

SocketHandle Accept(SocketHandle listener, int *err)
{
    SOCKET s = ::accept(Sock(listener), nullptr, nullptr);
    if (s == INVALID_SOCKET) {
        SetErr(err, WSAGetLastError());
        return kInvalidSocket;
    }
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    // Accepted sockets inherit non-blocking mode from the listener; callers
    // expect a blocking socket here as on the other backend.
    u_long v = 0;
    ioctlsocket(s, FIONBIO, &v);
    return static_cast<SocketHandle>(s);
}

} // namespace plat
