/*
 * Hands the message on to EQuillonError and keeps no state itself.
 */
#include "EBCryptException.h"

EBCryptException::EBCryptException(const QString& pMessage)
    : EQuillonError(pMessage)
{}
