#pragma once

#include <QString>

#include "util/EQuillonError.h"

// Error of the password-hash module: a stored hash string that cannot be read,
// a cost outside 4..31, or a wrong length reaching the core. Its text never
// holds anything of a password or a hash.
class EBCryptException : public EQuillonError
{
public:
    explicit EBCryptException(const QString& pMessage);
};
