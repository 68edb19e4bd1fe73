#pragma once

#include <QString>
#include <QStringList>

// Stateless text operations shared by every layer. Thread-safe; none of them
// fails: every input yields a text.
class TString final
{
public:
    TString() = delete;

    // First non-empty text of the list, in order; empty when there is none.
    static QString Coalesce(const QStringList& textos);

    // pString without any character that occurs in pCharsToRemove.
    static QString RemoveChars(QString pString, const QString& pCharsToRemove);

    // Field pIndex (from 1) of pDadosStr split at the one-character pSeparator.
    // Double-quoted stretches are not split and keep their quotes; a trailing
    // separator opens no further field. Out of range gives the empty text.
    static QString GetValueFromSplit(const QString& pDadosStr, const QString& pSeparator, int pIndex);

    // Option 1 removes the accented letters of Portuguese, option 2 replaces each
    // by pNovoChar or, when that is empty, by its plain letter; any other option
    // gives the empty text.
    static QString RetirarAcentos(const QString& Palavra, int OpcaoRemoveOuTroca, const QString& novoChar);

    // pText without its leading and trailing characters of code U+0020 or less.
    static QString Trim(const QString& pText);
    static QStringView Trim(QStringView pText);
};
