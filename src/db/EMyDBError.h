#pragma once

#include <stdexcept>

#include <QString>

// A database failure that leaves the database layer: the rollback that fails when
// a transaction object is released while its transaction is still active.
// Callers of TMyDB::Select and TMyDB::Exec catch it and log Message().
class EMyDBError : public std::runtime_error
{
public:
    explicit EMyDBError(const QString& pMessage)
        : std::runtime_error(pMessage.toStdString())
        , message(pMessage)
    {}

    const QString& Message() const { return message; }

private:
    QString message;
};
