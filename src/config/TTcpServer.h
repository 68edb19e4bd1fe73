#pragma once

// Listening port and text encoding of the analyzer link.
struct TTcpServer
{
    int encoding = 20;  // 10 ASCII, 20 UTF-8, 30 UTF-16 LE, 40 ISO-8859-1, other: Windows-1252
    int port = 6000;

    bool operator==(const TTcpServer&) const = default;
};
