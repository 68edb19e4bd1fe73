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

// A blocking link to the host on POSIX descriptors: a TCP connection made
// with a time limit, or taken from a listening socket (the analyzer as the
// server), or a serial line opened raw; writing whole or one byte at a time,
// and reading one byte at a time against a deadline. Throws ESimError
// (soConnectionError) when the link fails or the host closes it; a read whose
// deadline passes returns false.
class TSimConnection final
{
public:
    using TClock = std::chrono::steady_clock;

    TSimConnection() = default;
    ~TSimConnection();

    TSimConnection(const TSimConnection&) = delete;
    TSimConnection& operator=(const TSimConnection&) = delete;

    void Connect(const QString& pHost, quint16 pPort, int pTimeoutMs);
    // Listens on pHost:pPort and takes the first connection made by pTimeoutMs.
    void Accept(const QString& pHost, quint16 pPort, int pTimeoutMs);
    // Opens pDevice raw with the framing: pParity 'N', 'E' or 'O'.
    void OpenSerial(const QString& pDevice, int pBaudRate, int pDataBits, char pParity, int pStopBits);
    // The termios speed of a rate, 0 when it is none of the standard ones.
    static unsigned SpeedOf(int pBaudRate);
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
    bool tty = false;  // read and write instead of recv and send
    QByteArray buffer;
    qsizetype position = 0;
    QString peer;
};
