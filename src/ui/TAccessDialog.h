#pragma once

#include <QDialog>

// What the small access dialogs (login, password definition) share: a fixed
// size, the background picture drawn in code (no image file to ship) and the
// place on screen, centred on the window that opened them. Main thread.
class TAccessDialog : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TAccessDialog)

public:
    explicit TAccessDialog(QWidget* pParent = nullptr);
    ~TAccessDialog() override;

protected:
    // Call at the end of the descendant's constructor, once the controls are set up.
    void FixSize();

    void paintEvent(QPaintEvent* pEvent) override;
    void showEvent(QShowEvent* pEvent) override;
};
