#include "TWindowStart.h"

#include <csignal>
#include <memory>

#include <QApplication>
#include <QCoreApplication>

#include "TProgramStart.h"
#include "TSignalWatcher.h"
#include "config/TSingleInstance.h"
#include "context/TGlobal.h"
#include "ui/TFMainForm.h"
#include "ui/TMessageBox.h"
#include "ui/TQtTranslations.h"
#include "util/TStopDeadline.h"

bool TWindowStart::Available()
{
    return true;
}

int TWindowStart::Run(int& argc, char** argv)
{
    QApplication app(argc, argv);
    QString error;
    // Qt's own texts in Portuguese, as the program's are, whatever the locale.
    if (!TQtTranslations::Install(error)) {
        TProgramStart::PrintError(QStringLiteral("[AVISO] ") + error);
    }
    const std::unique_ptr<TGlobal> global = TProgramStart::BuildGlobal(QCoreApplication::applicationFilePath(), error);
    if (!global) {
        TProgramStart::PrintError(error);
        TMessageBox::Show(nullptr, QMessageBox::Critical, error, QString());
        return 1;
    }
    std::vector<std::unique_ptr<TSingleInstance>> locks;
    const TSingleInstance::TState lock = TProgramStart::TakeInstanceLocks(*global, locks, error);
    if (lock == TSingleInstance::TState::AlreadyRunning) {
        TProgramStart::PrintError(TProgramStart::kAlreadyRunning);
        TMessageBox::Show(nullptr,
                          QMessageBox::Critical,
                          TProgramStart::kAlreadyRunning,
                          QString(),
                          TProgramStart::kAlreadyRunningCloseMs);
        return 0;
    }
    if (lock == TSingleInstance::TState::Unavailable) {
        TProgramStart::PrintError(error);
        TMessageBox::Show(nullptr, QMessageBox::Critical, error, QString());
        return 1;
    }
    TFMainForm form(*global);
    // SIGTERM, SIGINT and SIGHUP close the window as its close button does,
    // which stops the server, and end the program.
    const TSignalWatcher watcher({SIGTERM, SIGINT, SIGHUP}, [&form](int) {
        form.close();
        QCoreApplication::quit();
    });
    form.ShowAfterCreate();
    const int exitCode = QApplication::exec();
    // However the event loop ended (the window closed, the session ended),
    // what is torn down now may wait on a thread that never returns.
    TStopDeadline::Arm(TStopDeadline::kStop, exitCode);
    return exitCode;
}
