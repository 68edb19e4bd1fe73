#pragma once

#include <functional>

#include <QMessageBox>
#include <QString>

class QWidget;

// Every message box of the program goes through here, so a test can answer
// them without a modal loop of its own.
class TMessageBox final
{
public:
    struct TRequest
    {
        QWidget* parent = nullptr;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        QString text;
        QString title;
        int autoCloseMs = 0;  // 0: stays until the user closes it
    };

    using THandler = std::function<void(const TRequest&)>;

    TMessageBox() = delete;

    // A modal box with an OK button; with pAutoCloseMs > 0 it closes by itself
    // after that many milliseconds if the user does not close it first.
    static void
    Show(QWidget* pParent, QMessageBox::Icon pIcon, const QString& pText, const QString& pTitle, int pAutoCloseMs = 0);

    // Tests: every box goes to pHandler instead of the screen; an empty handler
    // shows real boxes again. Main thread only.
    static void SetHandler(THandler pHandler);
};
