#pragma once

#include "config/TAllowedHosts.h"

// Listening port and text encoding of the analyzer link, and who may connect.
struct TTcpServer
{
    int encoding = 20;  // 10 ASCII, 20 UTF-8, 30 UTF-16 LE, 40 ISO-8859-1, other: Windows-1252
    int port = 6000;
    // Connections open at once; one more is closed as soon as it arrives, so
    // idle peers cannot take every descriptor the results need.
    int maxConnections = 256;
    TAllowedHosts allowedHosts;  // empty: any address

    static constexpr int kDefaultMaxConnections = 256;

    bool operator==(const TTcpServer&) const = default;
};
