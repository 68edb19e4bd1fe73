#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

// The one builder of analyzer frames for the tests and the benchmarks: an
// analyzer's side of ASTM E1381 written apart from the product's, so that a
// fault in the link's checksum cannot hide in the test's. Stateless.
namespace linktest {

// The checksum of a frame's units from its number through ETX or ETB: their
// sum modulo 256 as two upper-case hex digits.
QByteArray Checksum(QByteArrayView pBody);
QString Checksum(QStringView pBody);

// An analyzer's frame: STX, text, CR, ETX (or the text and ETB for an
// intermediate frame), checksum, CR LF.
QByteArray Frame(const QByteArray& pText, bool pIntermediate = false);

// The frame as an analyzer under the UTF-16 setting sends it: every character,
// frame characters included, two bytes (little-endian); the checksum over the
// code units.
QByteArray Utf16Frame(const QString& pText, bool pIntermediate = false);

}  // namespace linktest
