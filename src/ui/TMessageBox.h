#pragma once

#include <functional>
#include <memory>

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

    // The box Show shows for pRequest, not yet shown: at least as wide as its
    // title needs in the title bar (TitleRoom), up to kMaxTitleRoom.
    static std::unique_ptr<QMessageBox> Create(const TRequest& pRequest);
    // The width a window needs for pTitle in its title bar: the title in the
    // system's title font and kTitleBarReserve for the window manager's icon,
    // buttons and padding.
    static int TitleRoom(const QString& pTitle);
    // The window icon and the minimise, maximise and close buttons of a title
    // bar (about 24 px each) with some padding: a reserve, since Qt cannot ask
    // the window manager.
    static constexpr int kTitleBarReserve = 120;
    // A longer title is cut rather than make a box wider than a small screen.
    static constexpr int kMaxTitleRoom = 800;

    // Tests: every box goes to pHandler instead of the screen; an empty handler
    // shows real boxes again. Main thread only.
    static void SetHandler(THandler pHandler);
};
