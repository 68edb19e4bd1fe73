#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QRandomGenerator>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Ports for the servers the tests start. A port the system chose for a bind
// and that was closed again may go to a listener on port 0 or to an outgoing
// connection of another test before the server binds it (seconds later when a
// program starts first), and the server fails with "Address already in use":
// in a parallel run other tests take ports of the system's range all the
// time. Below that range only a test that names its port takes one, and among
// those a random choice rarely meets another.
namespace testports {

// Whether pPort on every local address can be listened on, as Quillon's
// server listens (SO_REUSEADDR).
inline bool CanListen(int pPort)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(pPort));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, 1) == 0;
    close(fd);
    return free;
}

// The first port the system hands out by itself, 32768 when unknown.
inline int FirstEphemeralPort()
{
    QFile file(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    bool ok = false;
    const int first = file.open(QIODevice::ReadOnly) ? file.readAll().simplified().split(' ').value(0).toInt(&ok) : 0;
    return ok ? first : 32768;
}

// A port the system chose for a bind, free right now; 0 when none.
inline int SystemChosenPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

// A port on every local address that can be listened on right now, below the
// system's range; 0 when none is found.
inline int FreePort()
{
    constexpr int kLowest = 10000;
    const int end = FirstEphemeralPort();
    if (end - kLowest < 1000) {
        return SystemChosenPort();  // a system that hands out nearly every port
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int port = kLowest + int(QRandomGenerator::global()->bounded(quint32(end - kLowest)));
        if (CanListen(port)) {
            return port;
        }
    }
    return 0;
}

}  // namespace testports
