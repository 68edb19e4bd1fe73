#pragma once

#include <cstddef>
#include <vector>

#include <QByteArray>
#include <QString>

#include <firebird/Interface.h>

// One connection to a database file through the embedded engine, made of the
// bare client-library calls that TMyDB makes, without its datasets, log or
// error handling: the floor the database benchmarks are measured against.
// Used by one thread at a time; a failed call throws the client library's
// exception.
class TBareClient final
{
public:
    // pAsyncWrites attaches with forced writes off, which the database keeps.
    explicit TBareClient(const QString& pPath, bool pAsyncWrites = false);
    ~TBareClient();
    TBareClient(const TBareClient&) = delete;
    TBareClient& operator=(const TBareClient&) = delete;

    void Attach();
    void Detach();
    bool Attached() const { return attachment != nullptr; }

    // One select on the open connection as TMyDB::Select runs it: transaction,
    // prepare, output and input metadata, cursor, every row fetched into a
    // buffer of its own, close, free, commit. The number of rows.
    size_t Select(const QByteArray& pSQL);

private:
    Firebird::IMaster* master;
    Firebird::ThrowStatusWrapper status;
    Firebird::IProvider* provider;
    Firebird::IAttachment* attachment = nullptr;
    std::vector<unsigned char> dpbBytes;
    QByteArray path;
};
