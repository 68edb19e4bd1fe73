#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include "LinkTestFrames.h"
#include "config/TConfigJson.h"

class TTcpContext;

namespace linktest {

// A configuration whose results go to a fresh temporary folder, so that no
// test writes result files anywhere else.
struct TResultsConfig
{
    TResultsConfig();
    QTemporaryDir folder;
    TConfigJson config;
};

// One end of a loopback TCP connection plays the analyzer; the other is a
// server-side context. Both on 127.0.0.1 with an OS-chosen port.
struct TTcpPair
{
    int analyzer = -1;
    std::unique_ptr<TTcpContext> context;
    TTcpPair();
    TTcpPair(TTcpPair&& pOther) noexcept;
    ~TTcpPair();
};
TTcpPair MakeTcpPair();

// How long any wait of the link tests may last before it fails the test: a
// safety net against a hang, never a measurement.
inline constexpr std::chrono::seconds kDeadline{60};

// A socket connected to 127.0.0.1:pPort, or -1 when the connection is refused
// or, failing the test, not made by pDeadline.
int ConnectTo(quint16 pPort, std::chrono::milliseconds pDeadline = kDeadline);

// Sends every byte; a peer that takes nothing more until pDeadline fails the
// test with the count of bytes sent.
void SendAll(int pFd, const QByteArray& pBytes, std::chrono::milliseconds pDeadline = kDeadline);
// Everything already received, without waiting.
QByteArray ReadAvailable(int pFd);
// Reads until pCount bytes arrived or the peer closed. When pDeadline passes
// first, the test fails with the bytes read so far, which are returned.
QByteArray ReadExactly(int pFd, int pCount, std::chrono::milliseconds pDeadline = kDeadline);
// Reads until the peer closes and returns what came before. When pDeadline
// passes first, the test fails with the bytes read so far, which are returned.
QByteArray ReadUntilClosed(int pFd, std::chrono::milliseconds pDeadline = kDeadline);

// A log function's lines, safe from any thread, with waits on conditions.
class TLogRecorder
{
public:
    std::function<void(const QString&)> Function();
    QStringList Lines() const;
    // Lines logged since the last call.
    QStringList Take();
    int Count(const QString& pLine) const;
    // Waits until pPredicate(lines) holds. After pTimeout the test fails with
    // the lines logged so far, and the result is false.
    bool WaitFor(const std::function<bool(const QStringList&)>& pPredicate,
                 std::chrono::milliseconds pTimeout = kDeadline);

private:
    mutable std::mutex lock;
    std::condition_variable changed;
    QStringList lines;
    qsizetype taken = 0;
};

}  // namespace linktest
