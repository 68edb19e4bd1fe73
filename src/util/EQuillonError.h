#pragma once

#include <exception>
#include <stdexcept>

#include <QString>

// The base of every error Quillon throws: the message as given, and what() in
// UTF-8 for code that knows only std::exception. An error is thrown and
// caught on one thread, within one layer or at its edge; it holds no state
// beyond its text and never fails itself.
class EQuillonError : public std::runtime_error
{
public:
    explicit EQuillonError(const QString& pMessage);

    const QString& Message() const { return message; }
    // What ErrorText() shows: what() read back from UTF-8, which ends at a NUL
    // and holds "?" for a lone surrogate. Errors whose messages quote
    // outside values (database contents) give the message whole instead.
    virtual QString Text() const;

private:
    QString message;
};

// The readable text of any exception: Text() of a Quillon error, what() read
// as UTF-8 of any other.
QString ErrorText(const std::exception& pError);
