#include <csignal>
#include <cstdio>

#include <QCoreApplication>
#include <QFileInfo>

#include "TCommandLine.h"
#include "THeadlessService.h"
#include "TProgramStart.h"
#include "TSignalWatcher.h"
#include "TWindowStart.h"
#include "config/TSingleInstance.h"
#include "context/TGlobal.h"
#include "util/TStopDeadline.h"

namespace {

int RunHeadless(int& argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QString error;
    const std::unique_ptr<TGlobal> global = TProgramStart::BuildGlobal(QCoreApplication::applicationFilePath(), error);
    if (!global) {
        TProgramStart::PrintError(error);
        return 1;
    }
    std::vector<std::unique_ptr<TSingleInstance>> locks;
    switch (TProgramStart::TakeInstanceLocks(*global, locks, error)) {
    case TSingleInstance::TState::AlreadyRunning:
        TProgramStart::PrintError(TProgramStart::kAlreadyRunning);
        return 0;
    case TSingleInstance::TState::Unavailable:
        TProgramStart::PrintError(error);
        return 1;
    case TSingleInstance::TState::Acquired:
        break;
    }

    THeadlessService service(*global);
    // Before the start-up, which may wait for the database: a signal meanwhile
    // is served once the event loop runs.
    const TSignalWatcher watcher({SIGTERM, SIGINT, SIGHUP}, [&service](int pSignal) {
        service.Stop(QString::fromLatin1(TSignalWatcher::Name(pSignal)));
    });
    service.Start();
    const int exitCode = QCoreApplication::exec();
    // However the event loop ended (a stop, a server that could not listen),
    // what is torn down now may wait on a thread that never returns.
    TStopDeadline::Arm(TStopDeadline::kStop, exitCode);
    return exitCode;
}

}  // namespace

int main(int argc, char** argv)
{
    // A reader of standard output or standard error that goes away (a pager
    // that quits, a log collector restarted) must not end the service: the
    // write fails with EPIPE instead, the view gives that stream up and the
    // log file keeps every line. The sockets send with MSG_NOSIGNAL already.
    std::signal(SIGPIPE, SIG_IGN);
    TStopDeadline::Enable();
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments.append(QString::fromLocal8Bit(argv[i]));
    }
    const QString program = QFileInfo(arguments.value(0, QStringLiteral("quillon"))).fileName();
    const TCommandLine commandLine = TCommandLine::Parse(arguments);
    switch (commandLine.action) {
    case TCommandLine::TAction::Error:
        TProgramStart::PrintError(
            QStringLiteral("%1: %2\nUse '%1 --help' para ver as opções.").arg(program, commandLine.error));
        return 2;
    case TCommandLine::TAction::Help:
        std::fputs(TCommandLine::HelpText(program).toUtf8().constData(), stdout);
        return 0;
    case TCommandLine::TAction::Version:
        std::printf("%s %s\n", program.toUtf8().constData(), QUILLON_VERSION);
        return 0;
    case TCommandLine::TAction::Run:
        break;
    }

    QCoreApplication::setApplicationName(QStringLiteral("Quillon"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QUILLON_VERSION));
    TProgramStart::RaiseDescriptorLimit();
    TProgramStart::PrepareDatabaseEngine();
    // Before the application object: every thread must inherit the mask.
    // SIGHUP, which a closed terminal or a service manager's reload sends,
    // ends quillon as SIGTERM does instead of killing it mid-write.
    TSignalWatcher::Block({SIGTERM, SIGINT, SIGHUP});
    if (commandLine.headless || !TWindowStart::Available()
        || !(TCommandLine::HasDisplay() || commandLine.displayOption)) {
        return RunHeadless(argc, argv);
    }
    return TWindowStart::Run(argc, argv);
}
