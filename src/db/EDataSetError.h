#pragma once

#include <QString>

#include "util/EQuillonError.h"

// A dataset refused an operation: a value that does not fit a field, a missing
// required value, an unknown field name, a read in the wrong state.
class EDataSetError : public EQuillonError
{
public:
    using EQuillonError::EQuillonError;

    // The message whole: it quotes the values and field names of the data.
    QString Text() const override { return Message(); }
};
