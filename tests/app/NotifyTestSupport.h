#pragma once

#include <cstring>

#include <QByteArray>
#include <QList>
#include <QRandomGenerator>
#include <QString>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// The service manager's end of the notification protocol for tests: an
// AF_UNIX datagram socket, bound to a file in a temporary folder or to an
// abstract name, that collects the messages sent to it.
namespace notifytest {

class TNotifyListener
{
public:
    // pAbstract: an abstract name ("@quillon-test-…" in NOTIFY_SOCKET's terms).
    explicit TNotifyListener(bool pAbstract = false)
    {
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            ADD_FAILURE() << "socket: " << std::strerror(errno);
            return;
        }
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        QByteArray name;
        if (pAbstract) {
            name = "quillon-test-" + QByteArray::number(::getpid()) + '-'
                   + QByteArray::number(QRandomGenerator::global()->generate64(), 16);
            socketName = u'@' + QString::fromLatin1(name);
            std::memcpy(address.sun_path + 1, name.constData(), static_cast<size_t>(name.size()));
        } else {
            socketName = dir.filePath(QStringLiteral("notify"));
            name = socketName.toLocal8Bit();
            std::memcpy(address.sun_path, name.constData(), static_cast<size_t>(name.size()));
        }
        const socklen_t length =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + static_cast<size_t>(name.size()) + 1);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
            ADD_FAILURE() << "bind " << socketName.toStdString() << ": " << std::strerror(errno);
            ::close(fd);
            fd = -1;
        }
    }
    ~TNotifyListener()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    TNotifyListener(const TNotifyListener&) = delete;
    TNotifyListener& operator=(const TNotifyListener&) = delete;

    bool Ok() const { return fd >= 0; }
    // What NOTIFY_SOCKET must say.
    QString Name() const { return socketName; }

    // Every message received so far, in order.
    QList<QByteArray> Messages()
    {
        char buffer[4096];
        for (;;) {
            const ssize_t size = fd < 0 ? -1 : ::recv(fd, buffer, sizeof buffer, 0);
            if (size < 0) {
                break;
            }
            messages.append(QByteArray(buffer, size));
        }
        return messages;
    }
    // How many received messages hold the assignment pLine as one of their lines.
    int Count(const QByteArray& pLine)
    {
        int count = 0;
        for (const QByteArray& message : Messages()) {
            count += message.split('\n').contains(pLine) ? 1 : 0;
        }
        return count;
    }
    // Waits (running the event loop) until pLine came pTimes times.
    bool WaitFor(const QByteArray& pLine, int pTimes = 1, int pDeadlineMs = 120000)
    {
        return QTest::qWaitFor([&] { return Count(pLine) >= pTimes; }, pDeadlineMs);
    }
    // The messages as one text, for failure output.
    std::string Describe() { return QByteArrayList(Messages()).join(" | ").toStdString(); }

private:
    QTemporaryDir dir;
    QString socketName;
    QList<QByteArray> messages;
    int fd = -1;
};

}  // namespace notifytest
