#pragma once

#include <QString>

#include "config/TAnalyzer.h"
#include "config/TLinkSettings.h"
#include "config/TTcpServer.h"
#include "db/TMyDBInfo.h"

// All settings of the program, as one value. Defaults are those of a new
// configuration file (without the administrator password hash).
struct TConfigValues
{
    QString adminPassword;  // bcrypt hash string
    TMyDBInfo myDBInfo{QStringLiteral("localhost/3050"), QString(), QStringLiteral("sysdba"), QString()};
    TAnalyzer analyzer;
    TTcpServer tcpServer;
    bool activeServerOnStart = false;
    bool startWithWindows = false;
    bool startMinimized = false;
    int dbReconnectInterval = 30;
    // The file the service metrics are written to; empty: none; a relative
    // path stands beside the executable.
    QString metricsFile;
    bool debugMode = false;
    TLinkSettings link;  // the file's last object, "link"

    bool operator==(const TConfigValues&) const = default;
};
