#pragma once

#include <QString>

#include "link/TLinkRunner.h"

// A TCP connection that Quillon makes to an analyzer that is the server: the
// name resolved and the connect made without blocking the runner's stop
// (both watch the stop descriptor, the connect with a deadline), TCP
// keep-alive on as on the server's connections.
class TTcpDialer final
{
public:
    // The most a connect waits for the analyzer's answer.
    static constexpr int kConnectTimeoutMs = 10000;

    // One attempt for TLinkRunner: the connected socket, or an empty context
    // with the reason in words ("conexão recusada").
    static TLinkRunner::TOpened
    Connect(const QString& pHost, quint16 pPort, int pStopFd, QString& pReason, int pTimeoutMs = kConnectTimeoutMs);

    static QString ReasonOf(int pErrno);
};
