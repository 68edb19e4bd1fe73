#include "TGlobal.h"

#include <QDir>
#include <QFileInfo>

namespace {

constexpr int kMainLogLimit = 300000;

QString AbsolutePath(const QString& pPath)
{
    return QFileInfo(pPath).absoluteFilePath();
}

// A file name without its extension (the text from its last "." on); a name
// that only starts with "." has none.
QString WithoutExtension(const QString& pFileName)
{
    const qsizetype dot = pFileName.lastIndexOf(u'.');
    return dot > 0 ? pFileName.left(dot) : pFileName;
}

// The database log lives in "logs" beside the executable; the folder is made
// here so that the first database error already has a place to go.
QString DatabaseLogFolder(const QString& pExecutablePath)
{
    const QString folder = QFileInfo(AbsolutePath(pExecutablePath)).absolutePath() + QStringLiteral("/logs");
    QDir().mkpath(folder);
    return folder;
}

}  // namespace

TGlobal::TGlobal(const QString& pExecutablePath, const QString& pInitialPassword)
    : executablePath(AbsolutePath(pExecutablePath))
    , instanceName(BuildInstanceName(executablePath))
    , logFileName(ChangeFileExt(executablePath, QStringLiteral(".txt")))
    , configFileName(ChangeFileExt(executablePath, QStringLiteral(".json")))
    , log(logFileName, kMainLogLimit)
    , config(configFileName, pInitialPassword)
    , myDB(config.Snapshot()->myDBInfo, QStringLiteral("myDB.txt"), DatabaseLogFolder(executablePath))
{}

QString TGlobal::BuildInstanceName(const QString& pExecutablePath)
{
    const QString path = AbsolutePath(pExecutablePath);
    QString name = path;
    for (QChar& c : name) {
        if (c >= u'A' && c <= u'Z') {
            c = QChar(c.unicode() + (u'a' - u'A'));
        } else if (c == u':' || c == u'\\' || c == u'/') {
            c = u'_';
        }
    }
    return WithoutExtension(QFileInfo(path).fileName()) + u'_' + name;
}

QString TGlobal::ChangeFileExt(const QString& pPath, const QString& pExtension)
{
    const QFileInfo info(AbsolutePath(pPath));
    return info.absolutePath() + u'/' + WithoutExtension(info.fileName()) + pExtension;
}
