// quillon-sim: plays an analyzer against Quillon (or any ASTM E1381/E1394
// host) over TCP (connecting, or listening for the host to connect) or over a
// serial line: sends a host query or a result message and shows the answer.

#include <cstdio>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>

#include "TAnalyzerSim.h"
#include "TSimConnection.h"
#include "TToolSupport.h"

using namespace Qt::Literals::StringLiterals;

namespace {

using tooltext::ParseNumber;
using tooltext::PrintLine;

// Reports on stderr and hands the outcome back as an int, so that main can write "return
// Fail(...)" to print the reason and set the exit code in one step. This relies on TSimOutcome
// converting implicitly to int, and renumbering its values changes the exit codes that scripts
// see.
int Fail(TSimOutcome pOutcome, const QString& pMessage)
{
    PrintLine(stderr, QStringLiteral("quillon-sim: ") + pMessage);
    return pOutcome;
}

}  // namespace

// Declares and parses the options, copies them into TSimOptions with their checks, then runs one
// command. A refused option returns before the simulator is built, so it never reaches a link. No
// event loop is started: Query and SendResults hand back their result directly.
int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quillon-sim"));
    // QUILLON_VERSION must expand to a string literal, since QStringLiteral takes nothing else.
    QCoreApplication::setApplicationVersion(QStringLiteral(QUILLON_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Plays an analyzer against an ASTM E1381/E1394 host such as Quillon.\n\n"
                       "  query <sample id>...  sends a host query (one Q record per sample) and prints\n"
                       "                        the answer's records, one per line\n"
                       "  result <file>         sends the records of the file (lines ended by CR, CR LF\n"
                       "                        or LF) as one result message\n\n"
                       "The link: TCP to --host/--port (default), --listen PORT (the analyzer as the\n"
                       "server: waits for the host to connect), or --serial DEVICE with --baud,\n"
                       "--data-bits, --parity and --stop-bits.\n\n"
                       "Exit codes: 0 success, 1 bad input, 2 connection failed or closed by the host,\n"
                       "3 protocol error, 4 time-out (also: a query without answer), 5 empty answer."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption hostOption(u"host"_s, u"Host to connect to (default 127.0.0.1)."_s, u"host"_s);
    const QCommandLineOption portOption(u"port"_s, u"TCP port (default 6000)."_s, u"port"_s);
    // An option declared without a value name is a flag and is only asked for with isSet(); those
    // with a name as the third argument need a value.
    const QCommandLineOption plainOption(u"plain"_s,
                                         u"Plain record lines ending in CR, without ENQ, frames, ACK or EOT."_s);
    const QCommandLineOption byteOption(u"byte-by-byte"_s,
                                        u"One byte per write, as a serial-to-TCP bridge sends them."_s);
    const QCommandLineOption delayOption(
        u"delay-ms"_s, u"Pause before each write (each byte with --byte-by-byte; default 1 there, else 0)."_s, u"ms"_s);
    const QCommandLineOption encodingOption(
        u"encoding"_s,
        u"Text encoding: ascii, utf8, latin1, win1252 or utf16 (little-endian); default: the one of --config, "
        "else utf8, as Quillon's default setting that quillon-demo's configuration keeps."_s,
        u"name"_s);
    const QCommandLineOption configOption(
        u"config"_s,
        u"Quillon's configuration file (quillon.json), whose tcpServer/encoding sets the encoding."_s,
        u"file"_s);
    const QCommandLineOption timeoutOption(
        u"timeout-ms"_s,
        u"Replaces every time limit (15 s for a reply, 30 s for the host's frames and answer)."_s,
        u"ms"_s);
    const QCommandLineOption senderOption(
        u"sender"_s, u"Sender name in the header record (default quillon-sim)."_s, u"name"_s);
    const QCommandLineOption unnumberedOption(
        u"accept-unnumbered"_s, u"Take answer frames without a frame number instead of refusing them (NAK)."_s);
    const QCommandLineOption verboseOption(u"verbose"_s, u"Show every byte sent and received on stderr."_s);
    const QCommandLineOption listenOption(
        u"listen"_s, u"Listen on --host (default 127.0.0.1) and this port for the host to connect."_s, u"port"_s);
    const QCommandLineOption serialOption(u"serial"_s, u"A serial line instead of TCP (/dev/ttyUSB0)."_s, u"device"_s);
    const QCommandLineOption baudOption(
        u"baud"_s, u"Serial speed: 1200, 2400, 4800, 9600 (default), 19200, 38400, 57600 or 115200."_s, u"rate"_s);
    const QCommandLineOption dataBitsOption(u"data-bits"_s, u"Serial data bits: 7 or 8 (default)."_s, u"bits"_s);
    const QCommandLineOption parityOption(u"parity"_s, u"Serial parity: none (default), even or odd."_s, u"parity"_s);
    const QCommandLineOption stopBitsOption(u"stop-bits"_s, u"Serial stop bits: 1 (default) or 2."_s, u"bits"_s);
    // An option object takes effect only once it is listed here; one left out would be refused by
    // parse() as unknown.
    parser.addOptions({hostOption,
                       portOption,
                       plainOption,
                       byteOption,
                       delayOption,
                       encodingOption,
                       configOption,
                       timeoutOption,
                       senderOption,
                       unnumberedOption,
                       verboseOption,
                       listenOption,
                       serialOption,
                       baudOption,
                       dataBitsOption,
                       parityOption,
                       stopBitsOption});
    // This only feeds the help text. The parser does not check the number of words, so each
    // command counts its own arguments below.
    parser.addPositionalArgument(u"command"_s, u"query or result"_s, u"query <sample id>... | result <file>"_s);
    // parse() instead of process(), which would print the error and exit by itself; this way the
    // message gets the usual prefix and exit code from Fail. The price is that help and version
    // have to be handled by hand. An unknown option is reported even when --help is given too,
    // since this test comes first.
    if (!parser.parse(QCoreApplication::arguments())) {
        return Fail(soInputError, parser.errorText());
    }
    // showHelp() and showVersion() end the process, so nothing after them runs.
    if (parser.isSet(u"help"_s)) {
        parser.showHelp(0);
    }
    if (parser.isSet(u"version"_s)) {
        parser.showVersion();
    }

    // An option that is not given leaves the field at the default set in TSimOptions, so the
    // defaults named in the help texts have to be kept in step with that type.
    TSimOptions options;
    if (parser.isSet(hostOption)) {
        options.host = parser.value(hostOption);
    }
    // Scratch value for numbers that are narrowed or go into several fields; it is read only after
    // ParseNumber has succeeded.
    int number = 0;
    if (parser.isSet(portOption)) {
        if (!ParseNumber(parser.value(portOption), 1, 65535, number)) {
            return Fail(soInputError, u"--port wants a number from 1 to 65535"_s);
        }
        // The range check makes the narrowing exact: 70000 is refused above, while the cast alone
        // would turn it into 4464.
        options.port = quint16(number);
    }
    options.plain = parser.isSet(plainOption);
    options.byteByByte = parser.isSet(byteOption);
    if (parser.isSet(delayOption)) {
        // Parsed straight into the field. An explicit 0 is accepted, and the upper limit is ten
        // minutes.
        if (!ParseNumber(parser.value(delayOption), 0, 600000, options.delayMs)) {
            return Fail(soInputError, u"--delay-ms wants a number from 0 to 600000"_s);
        }
    }
    // --encoding, else the setting of --config, else Quillon's default.
    QString encodingSource = QStringLiteral("Quillon's default setting %1, as in quillon-demo's configuration")
                                 .arg(TAnalyzerSim::kDefaultSetting);
    // --encoding wins over --config, whose file is then not read at all. Whichever branch sets
    // options.encoding, encodingSource must describe the same choice, because printEncoding shows
    // the two together.
    if (parser.isSet(encodingOption)) {
        if (!TAnalyzerSim::ParseEncoding(parser.value(encodingOption), options.encoding)) {
            return Fail(soInputError, u"--encoding wants ascii, utf8, latin1, win1252 or utf16"_s);
        }
        encodingSource = u"--encoding"_s;
    } else if (parser.isSet(configOption)) {
        int setting = 0;
        QString error;
        // A configuration that yields no setting ends the run with the text left in error; there
        // is no silent fall back to the default.
        if (!TAnalyzerSim::SettingOfConfigFile(parser.value(configOption), setting, error)) {
            return Fail(soInputError, error);
        }
        options.encoding = TAnalyzerSim::EncodingOfSetting(setting);
        // Setting 2 from quillon.json reads "tcpServer/encoding 2 in quillon.json". The path is
        // filled in last, so a %1 inside it is not taken for a place marker.
        encodingSource = QStringLiteral("tcpServer/encoding %1 in %2").arg(setting).arg(parser.value(configOption));
    } else {
        options.encoding = TAnalyzerSim::EncodingOfSetting(TAnalyzerSim::kDefaultSetting);
    }
    if (parser.isSet(timeoutOption)) {
        // From one millisecond to one hour; 0 is refused.
        if (!ParseNumber(parser.value(timeoutOption), 1, 3600000, number)) {
            return Fail(soInputError, u"--timeout-ms wants a number from 1 to 3600000"_s);
        }
        // One value replaces three separate limits: 5000 gives the sender, the receiver and the
        // wait for a connection 5000 ms each.
        options.senderMs = number;
        options.receiverMs = number;
        options.connectWaitMs = number;
    }
    if (parser.isSet(listenOption)) {
        // Refusing 0 matters here, because a listenPort of 0 means "not listening" in the tests
        // further down.
        if (!ParseNumber(parser.value(listenOption), 1, 65535, number)) {
            return Fail(soInputError, u"--listen wants a number from 1 to 65535"_s);
        }
        options.listenPort = quint16(number);
    }
    if (parser.isSet(serialOption)) {
        // Works only after --listen has been stored; with this block moved above that one, both
        // options would pass together.
        if (options.listenPort != 0) {
            return Fail(soInputError, u"--serial and --listen exclude each other"_s);
        }
        options.serialDevice = parser.value(serialOption);
    }
    if (parser.isSet(baudOption)) {
        // The range alone lets 12000 through, so SpeedOf has the last word. The order of the two
        // tests matters: baudRate holds the new number only once ParseNumber has succeeded.
        if (!ParseNumber(parser.value(baudOption), 1200, 115200, options.baudRate)
            || TSimConnection::SpeedOf(options.baudRate) == 0) {
            return Fail(soInputError, u"--baud wants 1200, 2400, 4800, 9600, 19200, 38400, 57600 or 115200"_s);
        }
    }
    if (parser.isSet(dataBitsOption)) {
        if (!ParseNumber(parser.value(dataBitsOption), 7, 8, options.dataBits)) {
            return Fail(soInputError, u"--data-bits wants 7 or 8"_s);
        }
    }
    if (parser.isSet(parityOption)) {
        // Lower-cased first, so "EVEN" is accepted as well.
        const QString parity = parser.value(parityOption).toLower();
        if (parity != u"none"_s && parity != u"even"_s && parity != u"odd"_s) {
            return Fail(soInputError, u"--parity wants none, even or odd"_s);
        }
        // Produces the letters that TSimConnection::OpenSerial takes. The check above leaves only
        // "none" for the last case.
        options.parity = parity == u"even"_s ? 'E' : parity == u"odd"_s ? 'O' : 'N';
    }
    if (parser.isSet(stopBitsOption)) {
        if (!ParseNumber(parser.value(stopBitsOption), 1, 2, options.stopBits)) {
            return Fail(soInputError, u"--stop-bits wants 1 or 2"_s);
        }
    }
    if (parser.isSet(senderOption)) {
        options.sender = parser.value(senderOption);
    }
    options.acceptUnnumberedFrames = parser.isSet(unnumberedOption);
    if (parser.isSet(verboseOption)) {
        options.transcript = [](const QString& pLine) { PrintLine(stderr, pLine); };
    }
    // Set with or without --verbose, unlike the transcript. Both write to stderr and leave stdout
    // to the command's result.
    options.warning = [](const QString& pLine) { PrintLine(stderr, QStringLiteral("quillon-sim: warning: ") + pLine); };

    const QStringList arguments = parser.positionalArguments();
    // value(0) gives an empty string when there are no arguments, where at(0) would be out of
    // range; that case ends in the "no command" message at the bottom.
    const QString command = arguments.value(0);
    // On stderr, so that stdout holds only what the host answered.
    const auto printEncoding = [&] {
        // Called only after the command's own arguments have been accepted, so an input error is
        // not preceded by this line.
        PrintLine(stderr,
                  QStringLiteral("quillon-sim: encoding %1 (%2)")
                      .arg(TAnalyzerSim::EncodingName(options.encoding), encodingSource));
    };
    // The options must be complete by this point. They are declared before the simulator and so
    // are destroyed after it.
    TAnalyzerSim sim(options);
    if (command == u"query") {
        // The list still includes the command word: "query S1 S2" has size 3, and mid(1) passes on
        // S1 and S2.
        if (arguments.size() < 2) {
            return Fail(soInputError, u"query wants at least one sample identifier"_s);
        }
        printEncoding();
        const TSimResult result = sim.Query(arguments.mid(1));
        // On failure no record is printed, so stdout stays empty and the outcome becomes the exit
        // code.
        if (!result.Ok()) {
            return Fail(result.outcome, result.error);
        }
        for (const QString& record : result.records) {
            PrintLine(stdout, record);
        }
        return soOk;
    }
    if (command == u"result") {
        if (arguments.size() != 2) {
            return Fail(soInputError, u"result wants exactly one file"_s);
        }
        QFile file(arguments.at(1));
        // Opened without QIODevice::Text, so that CR, CR LF and LF reach RecordsOfFile just as
        // they stand in the file.
        if (!file.open(QIODevice::ReadOnly)) {
            return Fail(soInputError, QStringLiteral("cannot read %1: %2").arg(arguments.at(1), file.errorString()));
        }
        const QStringList records = TAnalyzerSim::RecordsOfFile(file.readAll());
        // Stops before SendResults is called, so a file without records never leads to a
        // transmission.
        if (records.isEmpty()) {
            return Fail(soInputError, QStringLiteral("%1 holds no record").arg(arguments.at(1)));
        }
        printEncoding();
        const TSimResult result = sim.SendResults(records);
        if (!result.Ok()) {
            return Fail(result.outcome, result.error);
        }
        // Tested in this order because host and port are filled in whatever the link is: the
        // serial device comes first, then listening, and plain TCP is what remains. When
        // listening, the address shown is the one listened on, not that of the host that
        // connected.
        const QString target =
            !options.serialDevice.isEmpty() ? options.serialDevice
            : options.listenPort != 0
                ? QStringLiteral("the host connected to %1:%2").arg(options.host).arg(options.listenPort)
                : QStringLiteral("%1:%2").arg(options.host).arg(options.port);
        // The count is that of the records read from the file.
        PrintLine(stdout, QStringLiteral("sent %1 records to %2").arg(records.size()).arg(target));
        return soOk;
    }
    // Commands are compared exactly, so "Query" ends up here as unknown, while a missing command
    // gets the usage hint.
    return Fail(soInputError,
                command.isEmpty() ? u"no command: query <sample id>... or result <file>"_s
                                  : QStringLiteral("unknown command %1: query or result").arg(command));
}
