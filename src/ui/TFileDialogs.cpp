/*
 * Turns a file or folder request into a path: both public calls meet in Run, which asks the
 * installed handler or else opens a modal Qt dialog.
 */
#include "ui/TFileDialogs.h"

#include <QFileDialog>

namespace {

TFileDialogs::THandler& Handler()
{
    static TFileDialogs::THandler handler;
    return handler;
}

}  // namespace

QString TFileDialogs::OpenFile(QWidget* pParent, const QString& pFilter)
{
    return Run(TRequest{pParent, TKind::OpenFile, pFilter});
}

QString TFileDialogs::SelectFolder(QWidget* pParent)
{
    return Run(TRequest{pParent, TKind::SelectFolder, QString()});
}

QString TFileDialogs::Run(const TRequest& pRequest)
{
    // An empty std::function tests false here; calling it would throw std::bad_function_call.
    if (Handler()) {
        return Handler()(pRequest);
    }
    // Qt's own dialog, in Qt's Portuguese: a desktop's native one speaks the
    // machine's language.
    if (pRequest.kind == TKind::SelectFolder) {
        // Cancelling gives a null QString here and below, so isEmpty() holds just as for a
        // handler's empty answer.
        return QFileDialog::getExistingDirectory(
            pRequest.parent, QString(), QString(), QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog);
    }
    return QFileDialog::getOpenFileName(
        pRequest.parent, QString(), QString(), pRequest.filter, nullptr, QFileDialog::DontUseNativeDialog);
}

void TFileDialogs::SetHandler(THandler pHandler)
{
    Handler() = std::move(pHandler);
}
