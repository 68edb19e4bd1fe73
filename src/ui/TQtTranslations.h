#pragma once

#include <QString>

class QTranslator;

// Qt's own texts (file dialogs, standard context menus, message box
// buttons) in Brazilian Portuguese, whatever the machine's locale: Qt's
// translation qtbase_pt_BR from Qt's translations folder (Debian's
// qt6-translations-l10n). Main thread, after the application object exists
// and before the first window.
class TQtTranslations final
{
public:
    TQtTranslations() = delete;

    // Installs the translation on the application once; later calls do
    // nothing. False with pError (for the operator) when the file cannot be
    // loaded: Qt's texts then stay in English.
    static bool Install(QString& pError);
    // Where Install looks: <translations folder>/qtbase_pt_BR.qm.
    static QString FileName();
};
