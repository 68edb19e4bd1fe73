#pragma once

#include <stdexcept>

#include <QString>

// A dataset refused an operation: a value that does not fit a field, a missing
// required value, an unknown field name, a read in the wrong state.
class EDataSetError : public std::runtime_error
{
public:
    explicit EDataSetError(const QString& pMessage)
        : std::runtime_error(pMessage.toStdString())
        , message(pMessage)
    {}

    const QString& Message() const { return message; }

private:
    QString message;
};
