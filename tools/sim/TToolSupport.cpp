/*
 * Writes text lines to C streams as UTF-8 and turns option text into range-checked integers,
 * keeping no state between calls.
 */
#include "TToolSupport.h"

namespace tooltext {

void PrintLine(std::FILE* pStream, const QString& pLine)
{
    const QByteArray bytes = (pLine + u'\n').toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), pStream);
    std::fflush(pStream);
}

bool ParseNumber(const QString& pText, int pMinimum, int pMaximum, int& pValue)
{
    bool ok = false;
    const int value = pText.toInt(&ok);
    if (!ok || value < pMinimum || value > pMaximum) {
        return false;
    }
    // Assigned only on success, so a refused text leaves the caller's value untouched.
    pValue = value;
    return true;
}

}  // namespace tooltext
