#pragma once

class QWidget;
class TGlobal;

// What "Modo administrador" asks before the administrator view opens: the
// password login, or defining the password while none is set. True when the
// administrator view may open. Main thread.
bool RequestAdminAccess(TGlobal& pGlobal, QWidget* pParent);
