/*
 * Sorts the program's arguments into Qt's own options and the rest, and turns the rest into an
 * action and flags. Parse walks the list once: QtOptionLength measures each Qt option against the
 * kQtOptions table so that it can be skipped, NamesADisplay notes those that choose a display, and
 * what remains goes through a QCommandLineParser. Failures come back as an Error action with a
 * text to show, so nothing here prints or exits. HasDisplay looks only at the environment,
 * separately from the parsed result.
 */
#include "TCommandLine.h"

#include <QCommandLineParser>

namespace {

const QString kHeadless = QStringLiteral("headless");
const QString kHelp = QStringLiteral("help");
const QString kVersion = QStringLiteral("version");

// The options QGuiApplication, QApplication and the xcb platform read from
// argv themselves, with one dash or two, as Qt 6 takes them: a value in the
// next argument, or after "=" where Qt also reads that form.
enum class TQtValue
{
    None,
    Next,
    NextOrEquals,
    Equals,
};

// One row of the table: the name is stored without dashes, because QtOptionLength strips them
// before it compares.
struct TQtOption
{
    QLatin1StringView name;
    TQtValue value;
};

constexpr TQtOption kQtOptions[] = {
    {QLatin1StringView("platform"), TQtValue::Next},
    {QLatin1StringView("platformpluginpath"), TQtValue::Next},
    {QLatin1StringView("platformtheme"), TQtValue::Next},
    {QLatin1StringView("plugin"), TQtValue::Next},
    {QLatin1StringView("qwindowgeometry"), TQtValue::Next},
    {QLatin1StringView("qwindowicon"), TQtValue::Next},
    {QLatin1StringView("qwindowtitle"), TQtValue::Next},
    {QLatin1StringView("session"), TQtValue::Next},
    {QLatin1StringView("display"), TQtValue::Next},
    {QLatin1StringView("geometry"), TQtValue::Next},
    {QLatin1StringView("name"), TQtValue::Next},
    {QLatin1StringView("visual"), TQtValue::Next},
    {QLatin1StringView("style"), TQtValue::NextOrEquals},
    {QLatin1StringView("stylesheet"), TQtValue::NextOrEquals},
    {QLatin1StringView("qmljsdebugger"), TQtValue::Equals},
    {QLatin1StringView("reverse"), TQtValue::None},
    {QLatin1StringView("widgetcount"), TQtValue::None},
    {QLatin1StringView("nograb"), TQtValue::None},
    {QLatin1StringView("dograb"), TQtValue::None},
    {QLatin1StringView("sync"), TQtValue::None},
};

// How many arguments from pArguments[pIndex] are one option of Qt's: 0 for
// none, 1 or 2 (with its value); -1 for one whose value is missing.
int QtOptionLength(const QStringList& pArguments, qsizetype pIndex)
{
    QStringView argument = pArguments.at(pIndex);
    if (!argument.startsWith(u'-')) {
        return 0;
    }
    // At most two dashes go, so "-style" and "--style" both become "style", while a third dash
    // stays and matches no row.
    argument = argument.mid(argument.startsWith(u"--") ? 2 : 1);
    const qsizetype equals = argument.indexOf(u'=');
    const QStringView name = equals < 0 ? argument : argument.left(equals);
    for (const TQtOption& option : kQtOptions) {
        if (name != option.name) {
            continue;
        }
        if (equals >= 0) {
            // With "=", the value is in the same argument: "-style=Fusion" gives 1.
            // "-platform=offscreen" gives 0, so it reaches the parser and is rejected there as
            // unknown.
            return option.value == TQtValue::NextOrEquals || option.value == TQtValue::Equals ? 1 : 0;
        }
        switch (option.value) {
        case TQtValue::None:
            return 1;
        case TQtValue::Equals:
            return 0;
        case TQtValue::Next:
        case TQtValue::NextOrEquals:
            // The next argument is taken as the value whatever it looks like: in "-platform
            // --headless", the second word is consumed and does not set headless.
            return pIndex + 1 < pArguments.size() ? 2 : -1;
        }
    }
    return 0;
}

// Whether pArgument is Qt's option that names where the window goes.
bool NamesADisplay(QStringView pArgument)
{
    // Comparing the whole remainder is enough, since both names take their value from the next
    // argument and Parse asks only about arguments already recognised as Qt's.
    pArgument = pArgument.mid(pArgument.startsWith(u"--") ? 2 : 1);
    return pArgument == u"display" || pArgument == u"platform";
}

}  // namespace

TCommandLine TCommandLine::Parse(const QStringList& pArguments)
{
    QCommandLineParser parser;
    // Makes "-headless" equal to "--headless"; by default the parser would read it as a run of
    // one-letter options starting with "h".
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOption(QCommandLineOption(kHeadless));
    parser.addOption(QCommandLineOption(QStringList{QStringLiteral("h"), kHelp}));
    parser.addOption(QCommandLineOption(QStringList{QStringLiteral("v"), kVersion}));

    TCommandLine result;
    // Qt's own options stay in argv for the application object, which takes
    // them out; only the rest is ours to read.
    QStringList ours;
    for (qsizetype i = 0; i < pArguments.size(); ++i) {
        // The program name is never tested as an option; it is kept in first place because the
        // parser skips the first entry.
        const int length = i == 0 ? 0 : QtOptionLength(pArguments, i);
        if (length < 0) {
            result.action = TAction::Error;
            result.error = QStringLiteral("Falta o valor da opção '%1'.").arg(pArguments.at(i));
            return result;
        }
        if (length == 0) {
            ours.append(pArguments.at(i));
        } else if (NamesADisplay(pArguments.at(i))) {
            result.displayOption = true;
        }
        // Steps over a separate value. For "quillon -platform offscreen --headless", the length at
        // index 1 is 2, so i becomes 2, the loop moves on to 3, and the parser gets "quillon
        // --headless".
        i += length > 0 ? length - 1 : 0;
    }
    // parse() reports failure through its result, whereas process() would print the message and
    // end the program itself.
    if (!parser.parse(ours)) {
        result.action = TAction::Error;
        result.error = parser.errorText();
        return result;
    }
    // The parser accepts stray words as positional arguments without an error, so they have to be
    // refused here.
    if (!parser.positionalArguments().isEmpty()) {
        result.action = TAction::Error;
        result.error = QStringLiteral("Argumento desconhecido: '%1'.").arg(parser.positionalArguments().first());
        return result;
    }
    // Help wins when both help and version are given.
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
    // One non-empty variable is enough; no connection to a display is tried.
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
           || !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}

QString TCommandLine::HelpText(const QString& pProgram)
{
    // A single arg() call fills every %1, so the usage line and both file names follow pProgram.
    return QStringLiteral("Uso: %1 [--headless]\n"
                          "\n"
                          "Conecta os analisadores (ASTM sobre TCP) ao banco de dados do LIS.\n"
                          "A configuração (%1.json) e o log (%1.txt) ficam ao lado do executável.\n"
                          "\n"
                          "Opções:\n"
                          "  --headless   sem janela: o serviço escreve o log na saída padrão e\n"
                          "               para com SIGTERM, SIGINT ou SIGHUP (também o modo sem\n"
                          "               DISPLAY, WAYLAND_DISPLAY nem QT_QPA_PLATFORM, nem\n"
                          "               -display ou -platform)\n"
                          "  -h, --help     mostra esta ajuda\n"
                          "  -v, --version  mostra a versão\n"
                          "\n"
                          "Também as opções do Qt: -platform, -style, -display, -session, ...\n")
        .arg(pProgram);
}
