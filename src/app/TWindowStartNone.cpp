#include <QString>

#include "TProgramStart.h"
#include "TWindowStart.h"

// Built without the window (QUILLON_BUILD_GUI=OFF), quillon serves headless
// also where a display seems to exist: a server's environment may carry
// DISPLAY or QT_QPA_PLATFORM (a login over ssh -X, a unit file), and a service
// that refused to start there would leave every analyzer without a host. Such
// a build has only one mode, so there is nothing to choose.
bool TWindowStart::Available()
{
    return false;
}

// main() never calls it here; should it ever, the answer is the one of an
// unknown option.
int TWindowStart::Run(int&, char**)
{
    TProgramStart::PrintError(
        QStringLiteral("Este quillon foi compilado sem a janela (QUILLON_BUILD_GUI=OFF): use --headless."));
    return 2;
}
