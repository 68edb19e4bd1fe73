/*
 * Declares printers in Qt's own namespace, where argument-dependent lookup lets GoogleTest find
 * them for Qt types.
 */
#pragma once

#include <ostream>

#include <QByteArray>
#include <QString>
#include <QStringList>

// Readable GoogleTest output for Qt values.
QT_BEGIN_NAMESPACE
void PrintTo(const QString& pValue, std::ostream* pOut);
void PrintTo(const QByteArray& pValue, std::ostream* pOut);
void PrintTo(const QStringList& pValue, std::ostream* pOut);
QT_END_NAMESPACE
