/*
 * Loads Qt's base translation and hands it to the application. The static pointer is set only
 * after a successful load, so later calls succeed without loading again, while a failed call may
 * be repeated.
 */
#include "ui/TQtTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

namespace {

const QString kName = QStringLiteral("qtbase_pt_BR");

}  // namespace

QString TQtTranslations::FileName()
{
    return QLibraryInfo::path(QLibraryInfo::TranslationsPath) + u'/' + kName + QStringLiteral(".qm");
}

bool TQtTranslations::Install(QString& pError)
{
    // One translator for the program's life, owned by the application.
    static QTranslator* installed = nullptr;
    if (installed != nullptr) {
        return true;
    }
    auto* translator = new QTranslator(QCoreApplication::instance());
    if (!translator->load(kName, QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        // The application is already its parent, so without this each failed try would leave a
        // translator behind.
        delete translator;
        pError = QStringLiteral("Traduções do Qt não carregadas: %1 não foi encontrado ou não pôde ser lido")
                     .arg(FileName());
        return false;
    }
    QCoreApplication::installTranslator(translator);
    installed = translator;
    return true;
}
