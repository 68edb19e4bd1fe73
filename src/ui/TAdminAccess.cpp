#include "ui/TAdminAccess.h"

bool RequestAdminAccess(TGlobal& /*pGlobal*/, QWidget* /*pParent*/)
{
    return false;
}
