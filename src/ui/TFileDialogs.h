#pragma once

#include <functional>

#include <QString>

class QWidget;

// The file and folder dialogs of the window, so a test can answer them
// without a modal loop of its own. Main thread.
class TFileDialogs final
{
public:
    enum class TKind
    {
        OpenFile,      // one existing file, filtered by the filter
        SelectFolder,  // one existing folder
    };

    struct TRequest
    {
        QWidget* parent = nullptr;
        TKind kind = TKind::OpenFile;
        QString filter;  // "Firebird Databases (*.fdb)"; empty for folders
    };

    // The chosen path, or an empty text when the user cancels.
    using THandler = std::function<QString(const TRequest&)>;

    TFileDialogs() = delete;

    static QString OpenFile(QWidget* pParent, const QString& pFilter);
    static QString SelectFolder(QWidget* pParent);

    // Tests: every dialog goes to pHandler instead of the screen; an empty
    // handler shows real dialogs again.
    static void SetHandler(THandler pHandler);

private:
    static QString Run(const TRequest& pRequest);
};
