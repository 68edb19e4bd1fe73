/*
 * Keeps each message twice, as the QString given and as UTF-8 in the base class, and reads any
 * exception's text back.
 */
#include "util/EQuillonError.h"

EQuillonError::EQuillonError(const QString& pMessage)
    : std::runtime_error(pMessage.toStdString())
    , message(pMessage)
{}

QString EQuillonError::Text() const
{
    return QString::fromUtf8(what());
}

QString ErrorText(const std::exception& pError)
{
    if (const auto* error = dynamic_cast<const EQuillonError*>(&pError)) {
        return error->Text();
    }
    return QString::fromUtf8(pError.what());
}
