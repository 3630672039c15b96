// TCP sockets: client and server, non-blocking connect, bounded waits,
// send/recv and the few options the host protocol needs.
//
// Every failure is reported as a Winsock error number on both backends,
// because status texts carry these numbers and peers compare them.
#pragma once
#include <cstddef>
#include <cstdint>

namespace plat {

// SOCKET on Windows, a file descriptor elsewhere.
typedef uintptr_t SocketHandle;
const SocketHandle kInvalidSocket = ~SocketHandle(0);

// Winsock error numbers.
enum : int {
    SOCK_EINTR = 10004,
    SOCK_EBADF = 10009,
    SOCK_EACCES = 10013,
    SOCK_EFAULT = 10014,
    SOCK_EINVAL = 10022,
    SOCK_EMFILE = 10024,
    SOCK_EWOULDBLOCK = 10035,
    SOCK_EINPROGRESS = 10036,
    SOCK_EALREADY = 10037,
    SOCK_ENOTSOCK = 10038,
    SOCK_EMSGSIZE = 10040,
    SOCK_ENOPROTOOPT = 10042,
    SOCK_EOPNOTSUPP = 10045,
    SOCK_EAFNOSUPPORT = 10047,
    SOCK_EADDRINUSE = 10048,
    SOCK_EADDRNOTAVAIL = 10049,
    SOCK_ENETDOWN = 10050,
    SOCK_ENETUNREACH = 10051,
    SOCK_ENETRESET = 10052,
    SOCK_ECONNABORTED = 10053,
    SOCK_ECONNRESET = 10054,
    SOCK_ENOBUFS = 10055,
    SOCK_EISCONN = 10056,
    SOCK_ENOTCONN = 10057,
    SOCK_ESHUTDOWN = 10058,
    SOCK_ETIMEDOUT = 10060,
    SOCK_ECONNREFUSED = 10061,
    SOCK_EHOSTDOWN = 10064,
    SOCK_EHOSTUNREACH = 10065
};

// Reference-counted start and stop of the socket services (WSAStartup 2.0 on
// Windows, nothing elsewhere). Every successful start needs one cleanup.
bool SocketStartup();
void SocketCleanup();

// IPv4 addresses are host-order numbers (127.0.0.1 = 0x7F000001).
const uint32_t kLoopback = 0x7F000001u;

// Dotted-quad text to an address; false when the text is not one.
bool ParseIPv4(const char *text, uint32_t *address);

enum class ResolveResult {
    Ok,
    NotFound,       // no address for the name
    NotIPv4,        // the first address is not an IPv4 one
    BadLength       // the first address does not have 4 bytes
};
// Resolves a host name; the first address found is used.
ResolveResult ResolveHost(const char *name, uint32_t *address);

// A TCP stream socket, blocking. kInvalidSocket and *err on failure.
SocketHandle TcpSocket(int *err);
bool SetNonBlocking(SocketHandle s, bool on, int *err);

// Starts a connect. 0: connected at once; SOCK_EWOULDBLOCK: in progress
// (a non-blocking socket); any other value: the error.
int ConnectStart(SocketHandle s, uint32_t address, uint16_t port);

// Results of the waits below.
const int kWaitFailed = -1;
const int kWaitTimeout = 0;
const int kWaitReady = 1;
const int kWaitForever = -1;

// Waits for a connect in progress to finish. kWaitReady when the socket
// reported an outcome; *writable then tells whether it reported writable
// (a failed connect may report an error condition only).
int WaitConnect(SocketHandle s, int ms, bool *writable, int *err);
// The error a finished connect left on the socket (0: connected).
bool PendingError(SocketHandle s, int *pending, int *err);

int WaitReadable(SocketHandle s, int ms, int *err);
int WaitWritable(SocketHandle s, int ms, int *err);

// Bytes sent or received; -1 with *err on failure. Recv returns 0 when the
// peer closed the connection. Sends never raise signals.
long Send(SocketHandle s, const void *data, size_t n, int *err);
long Recv(SocketHandle s, void *data, size_t n, int *err);

bool SetNoDelay(SocketHandle s, bool on, int *err);
bool GetNoDelay(SocketHandle s, bool *on);
// Kernel buffer sizes in bytes (0 leaves one as it is).
bool SetBufferSizes(SocketHandle s, int sendBytes, int recvBytes);

// Ends both directions; wakes any thread waiting on the socket.
void ShutdownSocket(SocketHandle s);
void CloseSocket(SocketHandle s);
// Closes with a reset instead of an orderly close.
void AbortSocket(SocketHandle s);

// A listening socket bound to address:port (port 0: any free port).
SocketHandle ListenTcp(uint32_t address, uint16_t port, int backlog, int *err);
// The local port of a bound socket (0 on failure).
uint16_t LocalPort(SocketHandle s);
// Accepts one connection (blocking; wait for readability first).
SocketHandle Accept(SocketHandle listener, int *err);

} // namespace plat
