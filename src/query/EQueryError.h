#pragma once

#include <stdexcept>

#include <QString>

// A host query step that cannot go on (a tests query that could not run);
// caught by TClient::ProcessQuery, which then queues no answer.
class EQueryError final : public std::runtime_error
{
public:
    explicit EQueryError(const QString& pMessage)
        : std::runtime_error(pMessage.toStdString())
        , message(pMessage)
    {}

    const QString& Message() const { return message; }

private:
    QString message;
};
