#pragma once

#include <QString>

// How this instance reaches its analyzer: the TCP server (the
// analyzer connects), a TCP client (Quillon connects to an analyzer that is
// the server), or a serial line. The file's object "link", written last;
// a file without it is today's TCP server, and is written back without it.
struct TLinkSettings
{
    enum class TMode
    {
        TcpServer,
        TcpClient,
        Serial
    };
    enum class TParity
    {
        None,
        Even,
        Odd
    };
    enum class TFlowControl
    {
        None,
        RtsCts,
        XonXoff
    };

    // The file had the object, or the values were edited: Save writes it.
    bool inFile = false;
    TMode mode = TMode::TcpServer;
    // TCP client: the analyzer's address and port (0: not configured).
    QString host;
    int port = 0;
    // Serial: the device and its framing.
    QString device;
    int baudRate = 9600;
    int dataBits = 8;
    TParity parity = TParity::None;
    int stopBits = 1;
    TFlowControl flowControl = TFlowControl::None;
    // The first wait before a new attempt; it doubles up to kMaxReconnectSeconds.
    int reconnectSeconds = 5;

    static constexpr int kMaxReconnectSeconds = 60;

    // Whether the values differ from the defaults (inFile aside).
    bool IsDefault() const;
    // Saved when the file had the object or a value is not the default.
    bool ShouldSave() const { return inFile || !IsDefault(); }

    // The keys of the file ("tcpServer", "none", "rtscts"...).
    static QString ModeKey(TMode pMode);
    static QString ParityKey(TParity pParity);
    static QString FlowControlKey(TFlowControl pFlow);
    static bool ParseMode(const QString& pKey, TMode& pMode);
    static bool ParseParity(const QString& pKey, TParity& pParity);
    static bool ParseFlowControl(const QString& pKey, TFlowControl& pFlow);
    // 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200.
    static bool IsStandardBaudRate(int pRate);
    static const int kBaudRates[8];

    // "8N1", "7E2".
    QString FramingText() const;

    bool operator==(const TLinkSettings&) const = default;
};
