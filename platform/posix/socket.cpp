/*
 * Offers IPv4 TCP sockets over the POSIX calls while reporting failures under Winsock numbers. A
 * SocketHandle is the file descriptor cast to another type, and nothing is remembered between
 * calls. Errors go from errno through ToWinsock into the optional err argument, or into the return
 * value of ConnectStart. A non-blocking connect takes SetNonBlocking, ConnectStart, WaitConnect
 * and then PendingError for the outcome; a listening side uses ListenTcp and Accept. Addresses and
 * ports are passed in host byte order.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace plat {

namespace {

int Fd(SocketHandle s) { return static_cast<int>(s); }

// errno to the Winsock number of the same condition.
int ToWinsock(int e)
{
    switch (e) {
    case 0: return 0;
    case EINTR: return SOCK_EINTR;
    case EBADF: return SOCK_EBADF;
    case EACCES: return SOCK_EACCES;
    case EFAULT: return SOCK_EFAULT;
    case EINVAL: return SOCK_EINVAL;
    case EMFILE: case ENFILE: return SOCK_EMFILE;
#if EAGAIN != EWOULDBLOCK
    // Where both names have the same value, as on Linux, a second case label for it would not
    // compile.
    case EAGAIN:
#endif
    case EWOULDBLOCK: return SOCK_EWOULDBLOCK;
    case EINPROGRESS: return SOCK_EINPROGRESS;
    case EALREADY: return SOCK_EALREADY;
    case ENOTSOCK: return SOCK_ENOTSOCK;
    case EMSGSIZE: return SOCK_EMSGSIZE;
    case ENOPROTOOPT: return SOCK_ENOPROTOOPT;
    case EOPNOTSUPP: return SOCK_EOPNOTSUPP;
    case EAFNOSUPPORT: return SOCK_EAFNOSUPPORT;
    case EADDRINUSE: return SOCK_EADDRINUSE;
    case EADDRNOTAVAIL: return SOCK_EADDRNOTAVAIL;
    case ENETDOWN: return SOCK_ENETDOWN;
    case ENETUNREACH: return SOCK_ENETUNREACH;
    case ENETRESET: return SOCK_ENETRESET;
    case ECONNABORTED: return SOCK_ECONNABORTED;
    // A write to a connection the peer has dropped.
    case EPIPE:
    case ECONNRESET: return SOCK_ECONNRESET;
    case ENOMEM:
    case ENOBUFS: return SOCK_ENOBUFS;
    case EISCONN: return SOCK_EISCONN;
    case ENOTCONN: return SOCK_ENOTCONN;
    case ESHUTDOWN: return SOCK_ESHUTDOWN;
    case ETIMEDOUT: return SOCK_ETIMEDOUT;
    case ECONNREFUSED: return SOCK_ECONNREFUSED;
    case EHOSTDOWN: return SOCK_EHOSTDOWN;
    case EHOSTUNREACH: return SOCK_EHOSTUNREACH;
    default: return SOCK_EINVAL;
    }
}

void SetErr(int *err, int value)
{
    if (err)
        *err = value;
}

// Takes host byte order and stores network order: port 80 (0x0050) lies in memory as the bytes 00
// 50.
sockaddr_in MakeAddress(uint32_t address, uint16_t port)
{
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address);
    return sa;
}

int Poll(SocketHandle s, short events, int ms, short *revents, int *err)
{
    pollfd p;
    p.fd = Fd(s);
    p.events = events;
    p.revents = 0;
    int r;
    do {
        r = ::poll(&p, 1, ms < 0 ? -1 : ms);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        SetErr(err, ToWinsock(errno));
        return kWaitFailed;
    }
    if (revents)
        *revents = p.revents;
    // poll reports POLLERR and POLLHUP without being asked, so kWaitReady can also mean a failed
    // or closed connection; the next call on the socket tells which.
    return r == 0 ? kWaitTimeout : kWaitReady;
}

} // namespace

bool SocketStartup() { return true; }
void SocketCleanup() {}

bool ParseIPv4(const char *text, uint32_t *address)
{
    in_addr a;
    if (!text || inet_pton(AF_INET, text, &a) != 1)
        return false;
    *address = ntohl(a.s_addr);
    return true;
}

SocketHandle TcpSocket(int *err)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SetErr(err, ToWinsock(errno));
        return kInvalidSocket;
    }
    return static_cast<SocketHandle>(fd);
}

bool SetNonBlocking(SocketHandle s, bool on, int *err)
{
    // The current flags are read first so that only O_NONBLOCK changes.
    int flags = fcntl(Fd(s), F_GETFL, 0);
    if (flags < 0 || fcntl(Fd(s), F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) < 0) {
        SetErr(err, ToWinsock(errno));
        return false;
    }
    return true;
}

// Returns 0 when connected at once, SOCK_EWOULDBLOCK when a non-blocking connect is under way,
// otherwise the error.
int ConnectStart(SocketHandle s, uint32_t address, uint16_t port)
{
    sockaddr_in sa = MakeAddress(address, port);
    int r;
    do {
        r = ::connect(Fd(s), reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    } while (r < 0 && errno == EINTR);
    if (r == 0)
        return 0;
    // Winsock reports a connect in progress as would-block.
    if (errno == EINPROGRESS)
        return SOCK_EWOULDBLOCK;
    return ToWinsock(errno);
}

int WaitConnect(SocketHandle s, int ms, bool *writable, int *err)
{
    short rev = 0;
    int r = Poll(s, POLLOUT, ms, &rev, err);
    // A failed connect also ends the wait, with POLLERR or POLLHUP set next to POLLOUT. The result
    // is then kWaitReady with *writable false, and PendingError gives the cause.
    if (writable)
        *writable = r == kWaitReady && (rev & POLLOUT) && !(rev & (POLLERR | POLLHUP));
    return r;
}

// The return value says whether the query worked; the socket's own error, 0 if none, goes to
// *pending. Reading SO_ERROR clears it, so a second call no longer sees the same error.
bool PendingError(SocketHandle s, int *pending, int *err)
{
    int value = 0;
    socklen_t len = sizeof value;
    if (getsockopt(Fd(s), SOL_SOCKET, SO_ERROR, &value, &len) != 0) {
        SetErr(err, ToWinsock(errno));
        return false;
    }
    *pending = ToWinsock(value);
    return true;
}

int WaitReadable(SocketHandle s, int ms, int *err) { return Poll(s, POLLIN, ms, nullptr, err); }
int WaitWritable(SocketHandle s, int ms, int *err) { return Poll(s, POLLOUT, ms, nullptr, err); }

long Send(SocketHandle s, const void *data, size_t n, int *err)
{
    ssize_t r;
    do {
        // Without MSG_NOSIGNAL a write to a dropped connection would raise SIGPIPE and by default
        // end the process. The count returned can be less than n, and the caller has to send the
        // rest.
        r = ::send(Fd(s), data, n, MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    if (r < 0)
        SetErr(err, ToWinsock(errno));
    return static_cast<long>(r);
}

// Returns 0 once the peer has closed its side in order, negative on failure; err is written only
// in the latter case.
long Recv(SocketHandle s, void *data, size_t n, int *err)
{
    ssize_t r;
    do {
        r = ::recv(Fd(s), data, n, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0)
        SetErr(err, ToWinsock(errno));
    return static_cast<long>(r);
}

bool SetNoDelay(SocketHandle s, bool on, int *err)
{
    int v = on ? 1 : 0;
    if (setsockopt(Fd(s), IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) {
        SetErr(err, ToWinsock(errno));
        return false;
    }
    return true;
}

bool GetNoDelay(SocketHandle s, bool *on)
{
    int v = 0;
    socklen_t len = sizeof v;
    if (getsockopt(Fd(s), IPPROTO_TCP, TCP_NODELAY, &v, &len) != 0)
        return false;
    *on = v != 0;
    return true;
}

// A size of zero or less leaves the system's value in place. Each call stands left of && so that
// the receive buffer is still set after the send buffer failed.
bool SetBufferSizes(SocketHandle s, int sendBytes, int recvBytes)
{
    bool ok = true;
    if (sendBytes > 0)
        ok = setsockopt(Fd(s), SOL_SOCKET, SO_SNDBUF, &sendBytes, sizeof sendBytes) == 0 && ok;
    if (recvBytes > 0)
        ok = setsockopt(Fd(s), SOL_SOCKET, SO_RCVBUF, &recvBytes, sizeof recvBytes) == 0 && ok;
    return ok;
}

// Ends both directions but keeps the descriptor, so its number cannot be reused until CloseSocket.
void ShutdownSocket(SocketHandle s) { ::shutdown(Fd(s), SHUT_RDWR); }

void CloseSocket(SocketHandle s)
{
    if (s != kInvalidSocket)
        ::close(Fd(s));
}

void AbortSocket(SocketHandle s)
{
    if (s == kInvalidSocket)
        return;
    linger l;
    // Lingering for zero seconds makes close drop unsent data and reset the connection instead of
    // ending it in order.
    l.l_onoff = 1;
    l.l_linger = 0;
    setsockopt(Fd(s), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(Fd(s));
}

SocketHandle ListenTcp(uint32_t address, uint16_t port, int backlog, int *err)
{
    SocketHandle s = TcpSocket(err);
    if (s == kInvalidSocket)
        return s;
    int one = 1;
    // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
    setsockopt(Fd(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = MakeAddress(address, port);
    if (::bind(Fd(s), reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || ::listen(Fd(s), backlog) != 0) {
        // The error is saved before close, which may change errno.
        SetErr(err, ToWinsock(errno));
        ::close(Fd(s));
        return kInvalidSocket;
    }
    return s;
}

// After ListenTcp with port 0 this tells the port the system chose; 0 means the query failed.
uint16_t LocalPort(SocketHandle s)
{
    sockaddr_in sa;
    socklen_t len = sizeof sa;
    if (getsockname(Fd(s), reinterpret_cast<sockaddr *>(&sa), &len) != 0)
        return 0;
    return ntohs(sa.sin_port);
}

SocketHandle Accept(SocketHandle listener, int *err)
{
    int fd;
    do {
        // On Linux the new socket does not inherit O_NONBLOCK from the listener, so a caller that
        // needs it must use SetNonBlocking.
        fd = ::accept4(Fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        SetErr(err, ToWinsock(errno));
        return kInvalidSocket;
    }
    return static_cast<SocketHandle>(fd);
}

} // namespace plat
