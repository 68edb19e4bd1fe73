#pragma once

#include <cstdio>

#include <QString>

// What the command-line tools built on the simulator share.
namespace tooltext {

// Writes pLine and a line end in UTF-8 to pStream, flushed at once.
void PrintLine(std::FILE* pStream, const QString& pLine);

// A whole number from pMinimum to pMaximum into pValue, or false.
bool ParseNumber(const QString& pText, int pMinimum, int pMaximum, int& pValue);

}  // namespace tooltext
