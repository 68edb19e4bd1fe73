#include "TCommandLine.h"

#include <QCommandLineParser>

namespace {

const QString kHeadless = QStringLiteral("headless");
const QString kHelp = QStringLiteral("help");
const QString kVersion = QStringLiteral("version");

}  // namespace

TCommandLine TCommandLine::Parse(const QStringList& pArguments)
{
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOption(QCommandLineOption(kHeadless));
    parser.addOption(QCommandLineOption(QStringList{QStringLiteral("h"), kHelp}));
    parser.addOption(QCommandLineOption(QStringList{QStringLiteral("v"), kVersion}));

    TCommandLine result;
    if (!parser.parse(pArguments)) {
        result.action = TAction::Error;
        result.error = parser.errorText();
        return result;
    }
    if (!parser.positionalArguments().isEmpty()) {
        result.action = TAction::Error;
        result.error = QStringLiteral("Argumento desconhecido: '%1'.").arg(parser.positionalArguments().first());
        return result;
    }
    if (parser.isSet(kHelp)) {
        result.action = TAction::Help;
    } else if (parser.isSet(kVersion)) {
        result.action = TAction::Version;
    }
    result.headless = parser.isSet(kHeadless);
    return result;
}

bool TCommandLine::HasDisplay()
{
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
           || !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}

QString TCommandLine::HelpText(const QString& pProgram)
{
    return QStringLiteral("Uso: %1 [--headless]\n"
                          "\n"
                          "Conecta os analisadores (ASTM sobre TCP) ao banco de dados do LIS.\n"
                          "A configuração (%1.json) e o log (%1.txt) ficam ao lado do executável.\n"
                          "\n"
                          "Opções:\n"
                          "  --headless   sem janela: o serviço escreve o log na saída padrão e\n"
                          "               para com SIGTERM, SIGINT ou SIGHUP (também o modo sem\n"
                          "               DISPLAY, WAYLAND_DISPLAY nem QT_QPA_PLATFORM)\n"
                          "  -h, --help     mostra esta ajuda\n"
                          "  -v, --version  mostra a versão\n")
        .arg(pProgram);
}
