#include <gtest/gtest.h>

#include "QtPrinters.h"
#include "TCommandLine.h"

namespace {

using namespace Qt::Literals::StringLiterals;
using TAction = TCommandLine::TAction;

struct TCase
{
    const char* name;
    QStringList arguments;  // after the program name
    TAction action;
    bool headless;
};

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

class TCommandLineTable : public ::testing::TestWithParam<TCase>
{};

TEST_P(TCommandLineTable, Parse)
{
    const TCase& c = GetParam();
    const TCommandLine line = TCommandLine::Parse(QStringList{u"quillon"_s} + c.arguments);
    EXPECT_EQ(line.action, c.action) << line.error.toStdString();
    if (c.action != TAction::Error) {
        EXPECT_EQ(line.headless, c.headless);
        EXPECT_TRUE(line.error.isEmpty());
    } else {
        EXPECT_FALSE(line.error.isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, TCommandLineTable, ::testing::ValuesIn(kCases), [](const auto& pInfo) {
    return std::string(pInfo.param.name);
});

TEST(TCommandLine, DisplayFromTheEnvironment)
{
    const char* names[] = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
    QByteArray saved[3];
    for (int i = 0; i < 3; ++i) {
        saved[i] = qgetenv(names[i]);
        qunsetenv(names[i]);
    }
    EXPECT_FALSE(TCommandLine::HasDisplay());
    for (const char* name : names) {
        qputenv(name, "");
        EXPECT_FALSE(TCommandLine::HasDisplay()) << name << " empty";
        qputenv(name, ":0");
        EXPECT_TRUE(TCommandLine::HasDisplay()) << name;
        qunsetenv(name);
    }
    for (int i = 0; i < 3; ++i) {
        if (!saved[i].isNull()) {
            qputenv(names[i], saved[i]);
        }
    }
}

}  // namespace
