#pragma once

#include <chrono>
#include <stdexcept>

#include <QByteArray>
#include <QString>

#include "TAnalyzerSim.h"

// The error that ends a simulated session; TAnalyzerSim turns it into its result.
class ESimError : public std::runtime_error
{
public:
    ESimError(TSimOutcome pOutcome, const QString& pMessage)
        : std::runtime_error(pMessage.toStdString())
        , outcome(pOutcome)
        , message(pMessage)
    {}

    TSimOutcome outcome;
    QString message;
};

// A blocking TCP client on POSIX sockets: connecting with a time limit, writing
// whole or one byte at a time, and reading one byte at a time against a
// deadline. Throws ESimError (soConnectionError) when the connection fails or
// the host closes it; a read whose deadline passes returns false.
class TSimConnection final
{
public:
    using TClock = std::chrono::steady_clock;

    TSimConnection() = default;
    ~TSimConnection();

    TSimConnection(const TSimConnection&) = delete;
    TSimConnection& operator=(const TSimConnection&) = delete;

    void Connect(const QString& pHost, quint16 pPort, int pTimeoutMs);
    // Writes every byte; byte by byte with pDelayMs before each byte, otherwise
    // with pDelayMs before the whole write.
    void Write(const QByteArray& pBytes, bool pByteByByte, int pDelayMs);
    // The next byte, or false when pDeadline passes first. pWhile names what
    // was awaited, for the message when the host closes the connection.
    bool ReadByte(char& pByte, TClock::time_point pDeadline, const QString& pWhile);
    // Drops what has arrived and is not read yet.
    void Drain();
    void Close();
    bool IsOpen() const { return fd >= 0; }

private:
    int fd = -1;
    QByteArray buffer;
    qsizetype position = 0;
    QString peer;
};
