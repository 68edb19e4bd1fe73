#pragma once

#include <memory>

#include <QString>

#include "ui/TAccessDialog.h"

class QKeyEvent;
class TConfigJson;

namespace Ui {
class TFLogin;
}

// The administrator login: one fixed user name and the password, checked
// against the bcrypt hash string of the configuration. Accepted only on the
// right password; wrong passwords and unreadable stored strings are reported in
// error boxes and leave the window open. Changes nothing in the configuration
// and writes nothing of the password anywhere. Main thread.
class TFLogin final : public TAccessDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TFLogin)

public:
    TFLogin(const TConfigJson& pConfig, QWidget* pParent = nullptr);
    ~TFLogin() override;

    // TBCrypt::CheckPassword against the stored hash string of one snapshot of
    // the configuration; the rehash report is ignored. Raises EBCryptException
    // when the stored string is no acceptable hash or its cost is out of range.
    bool IsValidPassword(const QString& pPassowrd) const;

    void btnConfirmClick();
    void btnCancelClick();
    // Sees every key before the control that has the focus. True when the key
    // was used (Escape closes the window without the OK result).
    bool FormKeyDown(QKeyEvent* pEvent);

protected:
    bool eventFilter(QObject* pWatched, QEvent* pEvent) override;
    void keyPressEvent(QKeyEvent* pEvent) override;

private:
    void ShowError(const QString& pText);

    const TConfigJson& config;
    std::unique_ptr<Ui::TFLogin> ui;
};
