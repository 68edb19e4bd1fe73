/*
 * Scans and rebuilds texts in single passes that keep their state in local variables. The accent
 * replacement also reads two constant strings in step, by the same index.
 */
#include "TString.h"

namespace {

// Position for position: the accented letter and its plain replacement.
const QString kAccented = QStringLiteral(u"àâêôûãõáéíóúçüÀÂÊÔÛÃÕÁÉÍÓÚÇÜªº");
// Must stay as long as kAccented, because RetirarAcentos reads it at the index found there: "ã" at
// index 5 gives the "a" at index 5.
const QString kPlain = QStringLiteral(u"aaeouaoaeioucuAAEOUAOAEIOUCUao");

constexpr QChar kQuote = u'"';

}  // namespace

QString TString::Coalesce(const QStringList& textos)
{
    for (const QString& texto : textos) {
        if (!texto.isEmpty()) {
            return texto;
        }
    }
    return {};
}

QString TString::RemoveChars(QString pString, const QString& pCharsToRemove)
{
    if (pCharsToRemove.isEmpty()) {
        return pString;
    }
    pString.removeIf([&pCharsToRemove](QChar c) { return pCharsToRemove.contains(c); });
    return pString;
}

QString TString::GetValueFromSplit(const QString& pDadosStr, const QString& pSeparator, int pIndex)
{
    if (pIndex < 1) {
        return {};
    }
    // A separator that is not exactly one character never matches, so the whole
    // text is field 1.
    const bool singleSeparator = pSeparator.size() == 1;
    const QChar separator = singleSeparator ? pSeparator.at(0) : QChar();

    bool stringAberta = false;
    int field = 1;
    QString valor;
    const qsizetype length = pDadosStr.size();
    for (qsizetype i = 0; i < length; ++i) {
        const QChar c = pDadosStr.at(i);
        // Toggled before the separator test, so separators count again right after a closing
        // quote. With ";" the text a;"b;c";d has "b;c" as field 2; an unclosed quote makes the
        // rest of the text one field.
        if (c == kQuote) {
            stringAberta = !stringAberta;
        }
        const bool isSeparator = singleSeparator && c == separator;
        if (field == pIndex && (stringAberta || !isSeparator)) {
            valor.append(c);
        }
        // The last character ends the field even inside an open quote. For "a;" field 1 is "a",
        // and asking for field 2 runs out of the loop.
        if ((!stringAberta && isSeparator) || i == length - 1) {
            if (field == pIndex) {
                return valor;
            }
            ++field;
        }
    }
    return {};
}

QString TString::RetirarAcentos(const QString& Palavra, int OpcaoRemoveOuTroca, const QString& novoChar)
{
    if (OpcaoRemoveOuTroca != 1 && OpcaoRemoveOuTroca != 2) {
        return {};
    }
    QString result;
    result.reserve(Palavra.size());
    for (const QChar c : Palavra) {
        const qsizetype position = kAccented.indexOf(c);
        if (position < 0) {
            // With option 1 an accented letter reaches neither append and so drops out.
            result.append(c);
        } else if (OpcaoRemoveOuTroca == 2) {
            if (novoChar.isEmpty()) {
                result.append(kPlain.at(position));
            } else {
                result.append(novoChar);
            }
        }
    }
    return result;
}

QStringView TString::Trim(QStringView pText)
{
    // In a text of blanks only, begin reaches end and the second loop does not run. The result
    // points into the caller's characters and is valid only while they live.
    qsizetype begin = 0;
    qsizetype end = pText.size();
    while (begin < end && pText.at(begin).unicode() <= 0x20) {
        ++begin;
    }
    while (end > begin && pText.at(end - 1).unicode() <= 0x20) {
        --end;
    }
    return pText.sliced(begin, end - begin);
}

QString TString::Trim(const QString& pText)
{
    const QStringView trimmed = Trim(QStringView(pText));
    // Equal sizes mean nothing was cut, so the text is returned as it is, sharing its data instead
    // of copying it.
    if (trimmed.size() == pText.size()) {
        return pText;
    }
    return trimmed.toString();
}
