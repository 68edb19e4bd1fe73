#pragma once

#include <QString>
#include <QStringList>

// The command line of quillon: "--headless", "--help", "--version", and the
// options Qt reads itself ("-platform offscreen", "-style=Fusion", ...), left
// for the application object; anything else is an error. Read before the application object exists, since the
// mode decides which one to build.
struct TCommandLine
{
    enum class TAction
    {
        Run,
        Help,
        Version,
        Error,
    };

    TAction action = TAction::Run;
    bool headless = false;
    // "-display" or "-platform" was given: the window has somewhere to go
    // whatever the environment says.
    bool displayOption = false;
    QString error;

    // pArguments: the program name first, as argv has it.
    static TCommandLine Parse(const QStringList& pArguments);
    // Whether a window can be shown: DISPLAY, WAYLAND_DISPLAY or
    // QT_QPA_PLATFORM is set and not empty.
    static bool HasDisplay();
    static QString HelpText(const QString& pProgram);
};
