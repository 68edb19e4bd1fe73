/*
 * Prints configuration structs as text in failed GoogleTest comparisons, which would otherwise
 * show raw bytes. GoogleTest finds the PrintTo overloads by the argument's type, so a test source
 * must include them before its comparisons. The overload for the whole configuration prints the
 * exams through the exam overload, and most texts go through the QString overload of QtPrinters.h,
 * which quotes them.
 */
#pragma once

#include <ostream>

#include "QtPrinters.h"
#include "config/TConfigValues.h"

// Readable GoogleTest output for configuration values.
inline void PrintTo(const TAnalyzerExam& pExam, std::ostream* pOut)
{
    *pOut << '(' << pExam.id << ", ";
    PrintTo(pExam.description, pOut);
    *pOut << ", ";
    PrintTo(pExam.attributes, pOut);
    *pOut << ')';
}

inline void PrintTo(const TLinkSettings& pLink, std::ostream* pOut)
{
    *pOut << "{link inFile=" << pLink.inFile << ' ' << TLinkSettings::ModeKey(pLink.mode).toStdString() << " host=";
    PrintTo(pLink.host, pOut);
    *pOut << " port=" << pLink.port << " device=";
    PrintTo(pLink.device, pOut);
    *pOut << ' ' << pLink.baudRate << ' ' << pLink.FramingText().toStdString() << ' '
          << TLinkSettings::FlowControlKey(pLink.flowControl).toStdString() << " reconnect=" << pLink.reconnectSeconds
          << '}';
}

// A field that equality compares but this text leaves out would give a failure whose two sides
// look alike, so a new setting belongs here too.
inline void PrintTo(const TConfigValues& pValues, std::ostream* pOut)
{
    const auto text = [pOut](const char* pName, const QString& pText) {
        *pOut << ' ' << pName << '=';
        PrintTo(pText, pOut);
    };
    *pOut << '{';
    text("adminPassword", pValues.adminPassword);
    text("server", pValues.myDBInfo.server);
    text("database", pValues.myDBInfo.database);
    text("user", pValues.myDBInfo.user);
    text("password", pValues.myDBInfo.password);
    text("name", pValues.analyzer.name);
    *pOut << " corvelId=" << pValues.analyzer.corvelId;
    text("dialect", pValues.analyzer.dialect);
    text("directoryToResults", pValues.analyzer.directoryToResults);
    *pOut << " exams=[";
    for (const TAnalyzerExam& exam : pValues.analyzer.exams) {
        PrintTo(exam, pOut);
    }
    *pOut << "] encoding=" << pValues.tcpServer.encoding << " port=" << pValues.tcpServer.port
          << " maxConnections=" << pValues.tcpServer.maxConnections;
    // The list is printed as one quoted text with blanks between the entries; an empty list shows
    // as an empty pair of quotes.
    text("allowedHosts", pValues.tcpServer.allowedHosts.Entries().join(u' '));
    *pOut << " activeServerOnStart=" << pValues.activeServerOnStart << " startWithWindows=" << pValues.startWithWindows
          << " startMinimized=" << pValues.startMinimized << " dbReconnectInterval=" << pValues.dbReconnectInterval
          << " metricsFile=" << pValues.metricsFile.toStdString() << " debugMode=" << pValues.debugMode << " }";
}
