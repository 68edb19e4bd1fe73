#pragma once

#include <chrono>

#include <QByteArray>
#include <QString>

#include <sys/types.h>

// Real pseudo-terminals for the serial link tests: socat joins two of them,
// Quillon opens one end as its serial port, the test plays the analyzer on
// the other.
namespace serialtest {

// socat -d -d pty,raw,echo=0,link=<A> pty,raw,echo=0,link=<B>, while it lives
// (or until Kill).
class TSocatPair final
{
public:
    // pQuillonEnd and pAnalyzerEnd: the two link names to make.
    TSocatPair(QString pQuillonEnd, QString pAnalyzerEnd);
    ~TSocatPair();
    TSocatPair(const TSocatPair&) = delete;
    TSocatPair& operator=(const TSocatPair&) = delete;

    // Starts socat and waits (with a deadline, no fixed sleep) until both
    // links lead to their terminals. False with pError when not.
    bool Start(QString& pError, std::chrono::milliseconds pDeadline = std::chrono::seconds(20));
    // Ends socat (both terminals go, as when a USB adapter is unplugged)
    // and waits until it is gone.
    void Kill();
    bool Running() const { return pid > 0; }

    const QString quillonEnd;
    const QString analyzerEnd;

private:
    pid_t pid = -1;
};

// Whether socat can be started here.
bool SocatAvailable();

// The analyzer's end opened raw (no echo, 8N1): the descriptor, or -1.
int OpenAnalyzerEnd(const QString& pPath);
// Writes every byte, one write a byte when pByteByByte (as a serial line
// delivers them).
void TtySend(int pFd, const QByteArray& pBytes, bool pByteByByte = false);
// Reads until pCount bytes came; fails the test with what came when the
// deadline passes first.
QByteArray TtyReadExactly(int pFd, int pCount, std::chrono::milliseconds pDeadline = std::chrono::seconds(30));
// Reads until pEnd is among what came (a frame's LF, a CR).
QByteArray TtyReadUntil(int pFd, char pEnd, std::chrono::milliseconds pDeadline = std::chrono::seconds(30));

}  // namespace serialtest
