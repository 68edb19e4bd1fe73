#pragma once

#include <QtGlobal>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "link/TTcpContext.h"

// Loopback sockets for the benchmarks that play an analyzer: both ends with
// TCP_NODELAY, as the link's own sockets.
namespace benchloopback {

// A server-side connection whose pauses cost nothing: the handler pauses after
// each ACK for a real serial line's sake, and the pass itself is what is measured.
class TNoPauseContext final : public TTcpContext
{
public:
    using TTcpContext::TTcpContext;
    void Pause(int) override {}
};

inline void NoDelay(int pFd)
{
    const int on = 1;
    setsockopt(pFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A socket connected to 127.0.0.1:pPort, or -1.
inline int ConnectTo(quint16 pPort)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(pPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    NoDelay(fd);
    return fd;
}

// Both ends of one loopback connection, without a listener thread.
struct TLoopbackPair
{
    int analyzer = -1;
    int server = -1;
    quint16 serverPeerPort = 0;  // the analyzer's port, as the server sees it
};

inline TLoopbackPair MakeLoopbackPair()
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener, 1);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    TLoopbackPair pair;
    pair.analyzer = ConnectTo(ntohs(address.sin_port));
    sockaddr_in peer{};
    length = sizeof peer;
    pair.server = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    pair.serverPeerPort = ntohs(peer.sin_port);
    close(listener);
    NoDelay(pair.server);
    return pair;
}

}  // namespace benchloopback
