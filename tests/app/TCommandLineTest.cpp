/*
 * Checks how a list of command line arguments becomes an action, a headless flag and an error
 * text, and when a display counts as available. Two tables of cases, one for the program's own
 * options and one for Qt's, go through the same parameterized test, which parses the row and
 * compares the result with what the row expects. Two separate tests cover the display: one reads
 * the flag that parsing sets, the other changes the process environment and puts it back at the
 * end.
 */
#include <gtest/gtest.h>

#include "QtPrinters.h"
#include "TCommandLine.h"

namespace {

using namespace Qt::Literals::StringLiterals;
using TAction = TCommandLine::TAction;

struct TCase
{
    // Becomes the last part of the gtest name, as in Table/TCommandLineTable.Parse/helpShort, so
    // it takes letters, digits and underscores only and must be unique within its table.
    const char* name;
    QStringList arguments;  // after the program name
    TAction action;
    // Not compared in rows that expect Error, so the false written there says nothing about the
    // parser.
    bool headless;
};

// Rows fill TCase by position. In helpWins, three options compete: the action must be Help, yet
// headless must still be true, so a winning action does not wipe out the flags given beside it.
const TCase kCases[] = {
    {"nothing", {}, TAction::Run, false},
    {"headless", {u"--headless"_s}, TAction::Run, true},
    {"headlessSingleDash", {u"-headless"_s}, TAction::Run, true},
    {"help", {u"--help"_s}, TAction::Help, false},
    {"helpShort", {u"-h"_s}, TAction::Help, false},
    {"version", {u"--version"_s}, TAction::Version, false},
    {"helpWins", {u"--headless"_s, u"--version"_s, u"--help"_s}, TAction::Help, true},
    {"unknownOption", {u"--port=6000"_s}, TAction::Error, false},
    {"unknownShort", {u"-x"_s}, TAction::Error, false},
    {"positional", {u"quillon.json"_s}, TAction::Error, false},
    {"valueForAFlag", {u"--headless=yes"_s}, TAction::Error, false},
};

// Qt's own options, each form Qt 6 takes, left for the application object;
// the forms Qt does not take stay unknown.
const TCase kQtCases[] = {
    {"platform", {u"-platform"_s, u"offscreen"_s}, TAction::Run, false},
    {"platformDoubleDash", {u"--platform"_s, u"offscreen"_s, u"--headless"_s}, TAction::Run, true},
    {"platformWithoutValue", {u"-platform"_s}, TAction::Error, false},
    {"platformEquals", {u"-platform=offscreen"_s}, TAction::Error, false},
    {"platformValueIsNotOurs", {u"-platform"_s, u"--headless"_s}, TAction::Run, false},
    {"platformpluginpath", {u"-platformpluginpath"_s, u"/opt/qt/plugins"_s}, TAction::Run, false},
    {"platformpluginpathWithoutValue", {u"-platformpluginpath"_s}, TAction::Error, false},
    {"platformtheme", {u"-platformtheme"_s, u"gtk3"_s}, TAction::Run, false},
    {"platformthemeWithoutValue", {u"-platformtheme"_s}, TAction::Error, false},
    {"plugin", {u"-plugin"_s, u"evdevtouch"_s}, TAction::Run, false},
    {"pluginWithoutValue", {u"-plugin"_s}, TAction::Error, false},
    {"qwindowgeometry", {u"-qwindowgeometry"_s, u"679x394+0+0"_s}, TAction::Run, false},
    {"qwindowgeometryWithoutValue", {u"-qwindowgeometry"_s}, TAction::Error, false},
    {"qwindowicon", {u"-qwindowicon"_s, u"quillon.png"_s}, TAction::Run, false},
    {"qwindowiconWithoutValue", {u"-qwindowicon"_s}, TAction::Error, false},
    {"qwindowtitle", {u"-qwindowtitle"_s, u"Quillon"_s}, TAction::Run, false},
    {"qwindowtitleWithoutValue", {u"-qwindowtitle"_s}, TAction::Error, false},
    {"session", {u"-session"_s, u"1234_5"_s}, TAction::Run, false},
    {"sessionWithoutValue", {u"-session"_s}, TAction::Error, false},
    {"display", {u"-display"_s, u":0"_s}, TAction::Run, false},
    {"displayWithoutValue", {u"-display"_s}, TAction::Error, false},
    {"geometry", {u"-geometry"_s, u"679x394"_s}, TAction::Run, false},
    {"geometryWithoutValue", {u"-geometry"_s}, TAction::Error, false},
    {"name", {u"-name"_s, u"quillon"_s}, TAction::Run, false},
    {"nameWithoutValue", {u"-name"_s}, TAction::Error, false},
    {"visual", {u"-visual"_s, u"0x21"_s}, TAction::Run, false},
    {"visualWithoutValue", {u"-visual"_s}, TAction::Error, false},
    {"style", {u"-style"_s, u"Fusion"_s}, TAction::Run, false},
    {"styleEquals", {u"-style=Fusion"_s}, TAction::Run, false},
    {"styleWithoutValue", {u"-style"_s}, TAction::Error, false},
    {"stylesheet", {u"-stylesheet"_s, u"quillon.qss"_s}, TAction::Run, false},
    {"stylesheetEquals", {u"-stylesheet=quillon.qss"_s}, TAction::Run, false},
    {"stylesheetWithoutValue", {u"-stylesheet"_s}, TAction::Error, false},
    {"qmljsdebuggerEquals", {u"-qmljsdebugger=port:3768,block"_s}, TAction::Run, false},
    {"qmljsdebuggerWithoutEquals", {u"-qmljsdebugger"_s, u"port:3768"_s}, TAction::Error, false},
    {"reverse", {u"-reverse"_s}, TAction::Run, false},
    {"reverseWithValue", {u"-reverse=yes"_s}, TAction::Error, false},
    {"widgetcount", {u"-widgetcount"_s, u"--headless"_s}, TAction::Run, true},
    {"nograb", {u"-nograb"_s}, TAction::Run, false},
    {"dograb", {u"-dograb"_s}, TAction::Run, false},
    {"sync", {u"-sync"_s}, TAction::Run, false},
    {"allTogether",
     {u"-platform"_s, u"xcb"_s, u"-style=Fusion"_s, u"-reverse"_s, u"-session"_s, u"s"_s, u"-headless"_s},
     TAction::Run,
     true},
    {"qtWithHelp", {u"-display"_s, u":0"_s, u"--help"_s}, TAction::Help, false},
    {"prefixOfAQtOption", {u"-plat"_s, u"offscreen"_s}, TAction::Error, false},
    {"longerThanAQtOption", {u"-platforms"_s, u"offscreen"_s}, TAction::Error, false},
    {"unknownAmongQtOptions", {u"-platform"_s, u"offscreen"_s, u"--porta=1"_s}, TAction::Error, false},
};

// Empty because the rows carry all the data; it exists so that both tables can be run through one
// test body.
class TCommandLineTable : public ::testing::TestWithParam<TCase>
{};

TEST_P(TCommandLineTable, Parse)
{
    const TCase& c = GetParam();
    // The program name goes first, as in argv, and must not be read as an argument: {"quillon",
    // "-x"} fails because of -x, while {"quillon"} alone is a plain Run.
    const TCommandLine line = TCommandLine::Parse(QStringList{u"quillon"_s} + c.arguments);
    EXPECT_EQ(line.action, c.action) << line.error.toStdString();
    if (c.action != TAction::Error) {
        EXPECT_EQ(line.headless, c.headless);
        EXPECT_TRUE(line.error.isEmpty());
    } else {
        // A refused command line must also say why.
        EXPECT_FALSE(line.error.isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, TCommandLineTable, ::testing::ValuesIn(kCases), [](const auto& pInfo) {
    return std::string(pInfo.param.name);
});
// The prefix has to differ from Table, since both instantiations belong to the same suite.
INSTANTIATE_TEST_SUITE_P(QtOptions, TCommandLineTable, ::testing::ValuesIn(kQtCases), [](const auto& pInfo) {
    return std::string(pInfo.param.name);
});

// Qt's options that say where the window goes count as a display, so that
// "quillon -platform offscreen" or "-display :1" opens the window without
// DISPLAY in the environment; no other option does.
TEST(TCommandLine, DisplayFromTheCommandLine)
{
    struct TRow
    {
        // Only trace text for a failure, so unlike TCase::name it may hold spaces.
        const char* name;
        QStringList arguments;
        // In the last row -name takes -platform as its value, so no platform option was given and
        // this stays false.
        bool displayOption;
    };
    const TRow rows[] = {
        {"nothing", {}, false},
        {"display", {u"-display"_s, u":1"_s}, true},
        {"platform", {u"-platform"_s, u"offscreen"_s}, true},
        {"platformDoubleDash", {u"--platform"_s, u"xcb"_s}, true},
        {"platformtheme is no platform", {u"-platformtheme"_s, u"gtk3"_s}, false},
        {"style", {u"-style"_s, u"Fusion"_s}, false},
        {"platform as the value of another option", {u"-name"_s, u"-platform"_s}, false},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        const TCommandLine line = TCommandLine::Parse(QStringList{u"quillon"_s} + row.arguments);
        // Every row here is a well-formed command line. A failure does not end the row, so the
        // display flag is still compared.
        EXPECT_EQ(line.action, TAction::Run) << line.error.toStdString();
        EXPECT_EQ(line.displayOption, row.displayOption);
    }
}

// The environment belongs to the whole process, so the variables are saved, cleared and restored.
// The checks are EXPECT, not ASSERT: an ASSERT that failed would return before the restore and
// leave later tests with a changed environment.
TEST(TCommandLine, DisplayFromTheEnvironment)
{
    const char* names[] = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
    // One slot per entry of names, in the same order; both loops over the index rely on the count
    // of 3.
    QByteArray saved[3];
    for (int i = 0; i < 3; ++i) {
        saved[i] = qgetenv(names[i]);
        qunsetenv(names[i]);
    }
    EXPECT_FALSE(TCommandLine::HasDisplay());
    for (const char* name : names) {
        // A variable that is set but empty must count the same as one that is not set.
        qputenv(name, "");
        EXPECT_FALSE(TCommandLine::HasDisplay()) << name << " empty";
        qputenv(name, ":0");
        EXPECT_TRUE(TCommandLine::HasDisplay()) << name;
        // Cleared before the next turn, so that each variable is shown to be enough by itself.
        qunsetenv(name);
    }
    for (int i = 0; i < 3; ++i) {
        // qgetenv gives a null array for an unset variable and an empty one for a variable set to
        // nothing. Testing isNull rather than isEmpty brings the second kind back as set.
        if (!saved[i].isNull()) {
            qputenv(names[i], saved[i]);
        }
    }
}

}  // namespace
