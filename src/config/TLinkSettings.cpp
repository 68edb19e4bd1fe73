/*
 * Turns link settings into the text keys of the configuration file and back, and answers small
 * questions about their values. Each parser compares its input with what the matching key function
 * returns, so every spelling stands in one place for both directions.
 */
#include "config/TLinkSettings.h"

#include <algorithm>
#include <iterator>

const int TLinkSettings::kBaudRates[8] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};

bool TLinkSettings::IsDefault() const
{
    // Taking over inFile cancels it out of the comparison, so the defaulted operator== covers all
    // other fields, including any added later.
    TLinkSettings defaults;
    defaults.inFile = inFile;
    return *this == defaults;
}

QString TLinkSettings::ModeKey(TMode pMode)
{
    switch (pMode) {
    case TMode::TcpClient:
        return QStringLiteral("tcpClient");
    case TMode::Serial:
        return QStringLiteral("serial");
    case TMode::TcpServer:
        break;
    }
    // TcpServer, and any value outside the enumeration, ends here.
    return QStringLiteral("tcpServer");
}

QString TLinkSettings::ParityKey(TParity pParity)
{
    switch (pParity) {
    case TParity::Even:
        return QStringLiteral("even");
    case TParity::Odd:
        return QStringLiteral("odd");
    case TParity::None:
        break;
    }
    return QStringLiteral("none");
}

QString TLinkSettings::FlowControlKey(TFlowControl pFlow)
{
    switch (pFlow) {
    case TFlowControl::RtsCts:
        return QStringLiteral("rtscts");
    case TFlowControl::XonXoff:
        return QStringLiteral("xonxoff");
    case TFlowControl::None:
        break;
    }
    return QStringLiteral("none");
}

bool TLinkSettings::ParseMode(const QString& pKey, TMode& pMode)
{
    // The match is exact and case-sensitive; on false pMode keeps its old value. A new mode must
    // join this list too, or its key could be written but not read back.
    for (const TMode mode : {TMode::TcpServer, TMode::TcpClient, TMode::Serial}) {
        if (pKey == ModeKey(mode)) {
            pMode = mode;
            return true;
        }
    }
    return false;
}

bool TLinkSettings::ParseParity(const QString& pKey, TParity& pParity)
{
    for (const TParity parity : {TParity::None, TParity::Even, TParity::Odd}) {
        if (pKey == ParityKey(parity)) {
            pParity = parity;
            return true;
        }
    }
    return false;
}

bool TLinkSettings::ParseFlowControl(const QString& pKey, TFlowControl& pFlow)
{
    for (const TFlowControl flow : {TFlowControl::None, TFlowControl::RtsCts, TFlowControl::XonXoff}) {
        if (pKey == FlowControlKey(flow)) {
            pFlow = flow;
            return true;
        }
    }
    return false;
}

bool TLinkSettings::IsStandardBaudRate(int pRate)
{
    return std::find(std::begin(kBaudRates), std::end(kBaudRates), pRate) != std::end(kBaudRates);
}

QString TLinkSettings::FramingText() const
{
    // Any parity other than Even or Odd gives N: 7 data bits, Even and 2 stop bits become "7E2".
    const QChar parityLetter = parity == TParity::Even ? u'E' : parity == TParity::Odd ? u'O' : u'N';
    return QStringLiteral("%1%2%3").arg(dataBits).arg(parityLetter).arg(stopBits);
}
