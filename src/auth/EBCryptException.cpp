/*
 * Keeps the message twice: for what() and, as QString, for Message().
 */
#include "EBCryptException.h"

EBCryptException::EBCryptException(const QString& pMessage)
    : std::runtime_error(pMessage.toStdString())
    , message(pMessage)
{}
