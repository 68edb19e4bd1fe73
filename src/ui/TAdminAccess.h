#pragma once

#include <functional>

#include <QString>

class QWidget;
class TGlobal;

// What "Modo administrador" asks before the administrator view opens: the
// password login, or defining the password while none is set. True when the
// administrator view may open. pDoLog takes the activity lines of the
// password definition (never the password); without it they go to the main
// log file only. Main thread.
bool RequestAdminAccess(TGlobal& pGlobal, QWidget* pParent, const std::function<void(const QString&)>& pDoLog = {});
