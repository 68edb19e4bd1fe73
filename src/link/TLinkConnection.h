#pragma once

#include <QByteArrayView>
#include <QString>

#include "util/EQuillonError.h"

// A failed read or write on an analyzer connection. It travels only as far as
// the end of the receive-loop pass, which logs it.
class ELinkError final : public EQuillonError
{
public:
    using EQuillonError::EQuillonError;
};

// What a TClient needs of its connection: writing bytes, the peer's name and a
// pause that ends early when the connection is being stopped. Used only by the
// connection's own thread.
class TLinkConnection
{
public:
    virtual ~TLinkConnection() = default;

    // Writes every byte or throws ELinkError.
    virtual void Write(QByteArrayView pBytes) = 0;
    virtual QString PeerIP() const = 0;
    virtual quint16 PeerPort() const = 0;
    // Waits pMs milliseconds, or less when the connection is being closed.
    virtual void Pause(int pMs) = 0;
};
