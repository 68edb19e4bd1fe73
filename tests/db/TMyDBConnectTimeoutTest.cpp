#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <QTemporaryDir>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "QtPrinters.h"
#include "db/TMyDB.h"

// A database server that takes the connection and never answers must not hold
// the caller for longer than the connection time-out.

namespace {

using namespace Qt::Literals::StringLiterals;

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
        if (listenFd < 0 || bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || listen(listenFd, 8) != 0) {
            return;
        }
        socklen_t length = sizeof address;
        getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        accepting = std::thread([this] { AcceptLoop(); });
    }

    ~TSilentServer()
    {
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
    std::atomic<int> accepted{0};
    std::mutex lock;
    std::vector<int> connections;
    std::thread accepting;
};

TEST(TMyDBConnectTimeoutTest, DefaultIsFifteenSeconds)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    TMyDB db(TMyDBInfo{u"127.0.0.1/3050"_s, u"/lis.fdb"_s, u"SYSDBA"_s, QString()}, u"myDB.txt"_s, folder.path());
    EXPECT_EQ(db.ConnectTimeout(), 15);
    db.SetConnectTimeout(0);
    EXPECT_EQ(db.ConnectTimeout(), 1);
}

TEST(TMyDBConnectTimeoutTest, ServerThatNeverAnswersFailsTheAttempt)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    TSilentServer server;
    ASSERT_NE(server.Port(), 0);
    TMyDB db(TMyDBInfo{u"127.0.0.1/%1"_s.arg(server.Port()), u"/lis.fdb"_s, u"SYSDBA"_s, u"masterkey"_s},
             u"myDB.txt"_s,
             folder.path());
    db.SetConnectTimeout(1);

    std::promise<bool> opened;
    std::future<bool> result = opened.get_future();
    std::thread attempt([&] { opened.set_value(db.IsOK(false)); });
    // A safety net against a hang, far below the client library's own 180 s:
    // when it passes, the silent connections are closed so the attempt ends.
    if (result.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
        ADD_FAILURE() << "the connection attempt was still waiting for the server after 90 s";
        server.CloseAccepted();
    }
    attempt.join();

    EXPECT_FALSE(result.get());
    EXPECT_FALSE(db.Connected());
    EXPECT_GE(server.Accepted(), 1);
    EXPECT_FALSE(db.LastError().isEmpty());
}

}  // namespace
