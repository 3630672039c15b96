// Name resolution: the same getaddrinfo calls on both backends.
#include "platform/socket.h"

#include <cstring>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace plat {

ResolveResult ResolveHost(const char *name, uint32_t *address)
{
    if (!name)
        return ResolveResult::NotFound;
    // IPv4 first, as the classic resolver did; only a name without any
    // IPv4 address is looked up again to tell "not IPv4" from "not found".
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &list) == 0 && list) {
        ResolveResult r = ResolveResult::BadLength;
        if (list->ai_addrlen >= sizeof(sockaddr_in)) {
            *address = ntohl(reinterpret_cast<const sockaddr_in *>(list->ai_addr)->sin_addr.s_addr);
            r = ResolveResult::Ok;
        }
        freeaddrinfo(list);
        return r;
    }
    hints.ai_family = AF_UNSPEC;
    list = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &list) == 0 && list) {
        freeaddrinfo(list);
        return ResolveResult::NotIPv4;
    }
    return ResolveResult::NotFound;
}

} // namespace plat
