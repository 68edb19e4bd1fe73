/*
 * Asks for a new administrator password twice and stores its hash in the configuration. A click on
 * confirm checks the two texts, then StorePassword hashes, publishes and saves; the dialog is
 * accepted just when that gives true. Every refusal shows a message and leaves the window open for
 * another try.
 */
#include "ui/TFDefinePassword.h"

#include <exception>

#include "auth/TBCrypt.h"
#include "context/TGlobal.h"
#include "ui/TMessageBox.h"
#include "ui_TFDefinePassword.h"

// Without pDoLog the fallback captures pGlobal by reference, as the global member does, so pGlobal
// must outlive the dialog.
TFDefinePassword::TFDefinePassword(TGlobal& pGlobal, QWidget* pParent, TLogFunction pDoLog)
    : TAccessDialog(pParent)
    , global(pGlobal)
    , doLog(pDoLog ? std::move(pDoLog) : TLogFunction([&pGlobal](const QString& pLine) { pGlobal.log.make(pLine); }))
    , ui(std::make_unique<Ui::TFDefinePassword>())
{
    ui->setupUi(this);
    FixSize();
    connect(ui->btnConfirm, &QPushButton::clicked, this, &TFDefinePassword::btnConfirmClick);
    connect(ui->btnCancel, &QPushButton::clicked, this, &TFDefinePassword::btnCancelClick);
    ui->ePassword->setFocus();
}

TFDefinePassword::~TFDefinePassword() = default;

void TFDefinePassword::btnConfirmClick()
{
    const QString password = ui->ePassword->text();
    if (password.isEmpty()) {
        ShowError(QStringLiteral("Informe a senha."));
        ui->ePassword->setFocus();
        return;
    }
    // Both fields are cleared because the typed text is hidden from no check here: either one may
    // hold the mistake.
    if (password != ui->eConfirmPassword->text()) {
        ShowError(QStringLiteral("As senhas informadas não conferem."));
        ui->ePassword->clear();
        ui->eConfirmPassword->clear();
        ui->ePassword->setFocus();
        return;
    }
    if (StorePassword(password)) {
        accept();
    }
}

void TFDefinePassword::btnCancelClick()
{
    reject();
}

bool TFDefinePassword::StorePassword(const QString& pPassword)
{
    // Holding this snapshot keeps the old values alive after the new ones are published, ready to
    // be put back on failure.
    const std::shared_ptr<const TConfigValues> previous = global.config.Snapshot();
    QString failure;
    try {
        // The change is made on a copy, so an exception from the hashing leaves the published
        // values untouched.
        TConfigValues next = *previous;
        next.adminPassword = TBCrypt::HashPassword(pPassword, kAdminPasswordCost);
        global.config.Publish(std::move(next));
        global.config.Save();
        doLog(QStringLiteral("[INFO] Senha do administrador definida."));
        return true;
    } catch (const EConfigError& e) {
        failure = e.Message();
    } catch (const EBCryptException& e) {
        failure = e.Message();
    } catch (const std::exception& e) {
        failure = QString::fromLocal8Bit(e.what());
    }
    // Nothing half done: memory keeps matching the file on disk.
    global.config.Publish(*previous);
    doLog(QStringLiteral("[ERRO] -> TFDefinePassword.btnConfirmClick(): ") + failure);
    ShowError(failure);
    return false;
}

void TFDefinePassword::ShowError(const QString& pText)
{
    TMessageBox::Show(this, QMessageBox::Critical, pText, QStringLiteral("Ops! Houve um problema."));
}
