#pragma once

#include <stdexcept>

#include <QString>

// Error of the password-hash module: a stored hash string that cannot be read,
// a cost outside 4..31, or a wrong length reaching the core. Its text never
// holds anything of a password or a hash.
class EBCryptException : public std::runtime_error
{
public:
    explicit EBCryptException(const QString& pMessage);

    QString Message() const { return message; }

private:
    QString message;
};
