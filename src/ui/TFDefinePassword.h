#pragma once

#include <functional>
#include <memory>

#include <QString>

#include "ui/TAccessDialog.h"

class TGlobal;

namespace Ui {
class TFDefinePassword;
}

// Defines the administrator password while the configuration holds none: the
// password typed twice, stored as a bcrypt hash string of cost 10 and saved to
// the configuration file. Accepted only when the file was written; a failed
// save restores the previous values in memory and leaves the window open.
// Writes nothing of the password to any log. Main thread.
class TFDefinePassword final : public TAccessDialog
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TFDefinePassword)

public:
    static constexpr int kAdminPasswordCost = 10;

    using TLogFunction = std::function<void(const QString&)>;

    // pDoLog takes the dialog's activity lines (the window's activity log);
    // without it they go to the main log file only.
    TFDefinePassword(TGlobal& pGlobal, QWidget* pParent = nullptr, TLogFunction pDoLog = {});
    ~TFDefinePassword() override;

    void btnConfirmClick();
    void btnCancelClick();

private:
    // Publishes the configuration with the new hash and saves it; on failure
    // the previous values are published again and the error is shown.
    bool StorePassword(const QString& pPassword);
    void ShowError(const QString& pText);

    TGlobal& global;
    TLogFunction doLog;
    std::unique_ptr<Ui::TFDefinePassword> ui;
};
