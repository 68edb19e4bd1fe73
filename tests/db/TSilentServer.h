/*
 * Gives tests a peer that accepts connections but stays silent, for code that has to cope with an
 * answer that never comes. The constructor binds, learns the port and starts a thread that polls
 * the listening socket and stores accepted descriptors. The list of descriptors is shared between
 * that thread and CloseAccepted under a mutex; the stop flag and the counter are atomic.
 */
#pragma once

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <QtGlobal>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// A listening socket on 127.0.0.1 that accepts every connection and keeps it
// open without ever sending a byte.
class TSilentServer
{
public:
    TSilentServer()
    {
        listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // On failure the port stays 0 and no thread starts, which is why the destructor tests
        // joinable().
        if (listenFd < 0 || bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || listen(listenFd, 8) != 0) {
            return;
        }
        // The port was left at 0 for bind, so the system chose one; it is read back here.
        socklen_t length = sizeof address;
        getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        accepting = std::thread([this] { AcceptLoop(); });
    }

    ~TSilentServer()
    {
        // The thread must end before the descriptors are closed: it may still be polling the
        // listener or adding a last connection.
        stop = true;
        if (accepting.joinable()) {
            accepting.join();
        }
        CloseAccepted();
        if (listenFd >= 0) {
            close(listenFd);
        }
    }

    quint16 Port() const { return port; }
    int Accepted() const { return accepted.load(); }

    // Ends the connections taken so far: whoever waits on them gets an error.
    void CloseAccepted()
    {
        std::lock_guard guard(lock);
        for (const int fd : connections) {
            close(fd);
        }
        connections.clear();
    }

private:
    void AcceptLoop()
    {
        while (!stop) {
            pollfd entry{listenFd, POLLIN, 0};
            // The 50 ms limit bounds how long the destructor waits for the loop to notice stop.
            if (poll(&entry, 1, 50) <= 0) {
                continue;
            }
            const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                std::lock_guard guard(lock);
                connections.push_back(fd);
                ++accepted;
            }
        }
    }

    int listenFd = -1;
    quint16 port = 0;
    std::atomic<bool> stop{false};
    // A running total that CloseAccepted does not lower.
    std::atomic<int> accepted{0};
    std::mutex lock;
    std::vector<int> connections;
    std::thread accepting;
};
