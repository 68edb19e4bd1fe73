#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <QByteArray>
#include <QString>

#include "link/TLinkConnection.h"

class TClient;

// One analyzer connection: its socket (or serial line), the peer's address,
// and the data slot that owns the connection's TClient. Everything but
// Disconnect() is used only by the connection's own thread; Disconnect() may
// be called from any thread and wakes every wait of the connection thread.
// The same byte stream serves an accepted socket, a socket that Quillon
// connected (TTcpDialer) and a serial line (TSerialPort): a descriptor with
// poll, read and write.
class TTcpContext : public TLinkConnection
{
public:
    enum class TKind
    {
        Socket,
        // A terminal opened non-blocking: read and write instead of recv and
        // send, and an event descriptor that wakes its waits on Disconnect.
        Tty
    };

    // Takes ownership of the connected socket (or terminal) pFd. A terminal's
    // pPeerIP is its device and pPeerPort 0.
    TTcpContext(int pFd, QString pPeerIP, quint16 pPeerPort, TKind pKind = TKind::Socket);
    ~TTcpContext() override;

    TTcpContext(const TTcpContext&) = delete;
    TTcpContext& operator=(const TTcpContext&) = delete;

    QString PeerIP() const override { return peerIP; }
    quint16 PeerPort() const override { return peerPort; }
    // TCP_NODELAY and keep-alive probes (after 60 s of silence, every 10 s,
    // six of them) on a connected socket: a peer that lost power or its cable
    // is found gone within about two minutes.
    static void ConfigureSocket(int pFd);
    // "address:port", or the device alone for a terminal.
    QString PeerName() const;
    TKind Kind() const { return kind; }
    // The descriptor, -1 once closed: for looking at its options. Any thread.
    int Descriptor() const
    {
        std::lock_guard guard(lock);
        return fd;
    }

    // False once the connection was stopped, failed, or the peer closed its
    // sending side and every byte it sent has been read.
    bool Connected();
    // Bytes received and not yet read.
    int BytesBuffered();
    // Waits up to pMs milliseconds for bytes, returning at once when some are
    // already buffered; the count buffered, 0 when none came.
    int WaitForBytes(int pMs);
    // Reads exactly pCount buffered bytes.
    QByteArray ReadBytes(int pCount);
    void Write(QByteArrayView pBytes) override;
    void Pause(int pMs) override;

    // Any thread: stops the connection and tells the peer.
    void Disconnect();
    bool StopRequested() const { return stopRequested.load(); }
    // Connection thread: closes the socket for good.
    void CloseSocket();

    TClient* Data() const { return data.get(); }
    void SetData(std::unique_ptr<TClient> pData);
    // Frees the slot's object on the calling thread.
    void ReleaseData();

private:
    friend class TTcpListener;

    QString peerIP;
    quint16 peerPort;
    TKind kind;
    int wakeFd = -1;  // Tty only
    int fd;           // written only by the connection thread, under lock
    mutable std::mutex lock;
    std::condition_variable stopSignal;
    std::atomic<bool> stopRequested{false};
    bool peerClosed = false;
    std::unique_ptr<TClient> data;

    // The connection's thread, joined by TTcpListener once it has ended.
    std::thread thread;
};
