#include "ui/TAdminAccess.h"

#include "context/TGlobal.h"
#include "ui/TFDefinePassword.h"
#include "ui/TFLogin.h"

bool RequestAdminAccess(TGlobal& pGlobal, QWidget* pParent, const std::function<void(const QString&)>& pDoLog)
{
    // Only a configuration made without an initial password holds an empty
    // string; anything else, a damaged hash included, goes to the login, whose
    // check reports it, so a damaged hash never opens the way to a new password.
    if (pGlobal.config.Snapshot()->adminPassword.isEmpty()) {
        TFDefinePassword definition(pGlobal, pParent, pDoLog);
        return definition.exec() == QDialog::Accepted;
    }
    TFLogin login(pGlobal.config, pParent);
    return login.exec() == QDialog::Accepted;
}
