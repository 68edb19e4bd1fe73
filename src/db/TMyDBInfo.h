#pragma once

#include <QString>

// Connection settings of the LIS database.
struct TMyDBInfo
{
    QString server;    // "host/port"; an empty host opens the database file directly
    QString database;  // path of the database on the server
    QString user;
    QString password;

    bool operator==(const TMyDBInfo&) const = default;
};
