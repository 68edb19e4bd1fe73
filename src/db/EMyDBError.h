#pragma once

#include <QString>

#include "util/EQuillonError.h"

// A database failure that leaves the database layer: the rollback that fails when
// a transaction object is released while its transaction is still active.
// Callers of TMyDB::Select and TMyDB::Exec catch it and log Message().
class EMyDBError : public EQuillonError
{
public:
    using EQuillonError::EQuillonError;

    // The message whole: it quotes the server's text and the database's values.
    QString Text() const override { return Message(); }
};
