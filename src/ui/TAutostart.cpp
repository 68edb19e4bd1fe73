/*
 * Keeps one desktop entry file in the autostart folder in step with an on/off setting. Sync drives
 * the work: it makes the folder, clears the legacy entry, then removes or rewrites the entry for
 * the given name. The text comes from EntryText, which has ExecValue quote the executable path and
 * EscapeString apply the string escapes. The object holds just the folder and the path, so each
 * call works from what is on the disk.
 */
#include "ui/TAutostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

const QString TAutostart::kLegacyValueName = QStringLiteral("Quillon");

namespace {

// A desktop entry string value: backslash, tab, line feed and carriage return
// as escape sequences.
QString EscapeString(const QString& pText)
{
    QString escaped;
    for (const QChar c : pText) {
        if (c == u'\\') {
            escaped += QStringLiteral("\\\\");
        } else if (c == u'\t') {
            escaped += QStringLiteral("\\t");
        } else if (c == u'\n') {
            escaped += QStringLiteral("\\n");
        } else if (c == u'\r') {
            escaped += QStringLiteral("\\r");
        } else {
            escaped += c;
        }
    }
    return escaped;
}

}  // namespace

EAutostartError::EAutostartError(const QString& pMessage)
    : EQuillonError(pMessage)
{}

TAutostart::TAutostart(const QString& pFolder, const QString& pExecutablePath)
    : folder(pFolder)
    , executablePath(pExecutablePath)
{}

QString TAutostart::DefaultFolder()
{
    QString configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (configHome.isEmpty() || !QDir::isAbsolutePath(configHome)) {
        configHome = QDir::homePath() + QStringLiteral("/.config");
    }
    return configHome + QStringLiteral("/autostart");
}

QString TAutostart::EntryFile(const QString& pValueName) const
{
    return folder + u'/' + pValueName + QStringLiteral(".desktop");
}

// Two layers of escaping, in this order: /opt/a$b is first quoted as "/opt/a\$b", then
// EscapeString doubles the backslash, giving "/opt/a\\$b". A backslash in the path thus ends as
// four, and 50% becomes 50%%.
QString TAutostart::ExecValue(const QString& pExecutablePath)
{
    // Inside double quotes the characters " ` $ and \ need a backslash; a field
    // code is a %, so a literal % is written twice. The whole value is then a
    // string value, whose own escapes apply on top.
    QString quoted = QStringLiteral("\"");
    for (const QChar c : pExecutablePath) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') {
            quoted += u'\\';
        } else if (c == u'%') {
            quoted += u'%';
        }
        quoted += c;
    }
    quoted += u'"';
    return EscapeString(quoted);
}

QString TAutostart::EntryText(const QString& pValueName) const
{
    // Both values go through a single arg() call, which fills the places in one pass; with chained
    // calls, a "%2" inside the name would be taken for the second place.
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=%1\n"
                          "Exec=%2\n"
                          "Terminal=false\n"
                          "X-GNOME-Autostart-enabled=true\n")
        .arg(EscapeString(pValueName), ExecValue(executablePath));
}

// A file that is already absent counts as removed, so Sync can call this without checking first.
void TAutostart::Remove(const QString& pFile)
{
    QFile file(pFile);
    if (QFileInfo::exists(pFile) && !file.remove()) {
        throw EAutostartError(QStringLiteral("Não foi possível remover %1: %2").arg(pFile, file.errorString()));
    }
}

void TAutostart::Sync(const QString& pValueName, bool pEnabled) const
{
    if (!QDir().mkpath(folder) || !QFileInfo(folder).isDir()) {
        return;
    }
    // Done before the new entry is written: were pValueName the legacy name itself, the reverse
    // order would delete the entry just made.
    Remove(EntryFile(kLegacyValueName));
    const QString entryFile = EntryFile(pValueName);
    if (!pEnabled) {
        Remove(entryFile);
        return;
    }
    // QSaveFile writes to a temporary file and replaces the entry at commit(), so a failed write
    // leaves the earlier entry whole.
    QSaveFile file(entryFile);
    if (!file.open(QIODevice::WriteOnly) || file.write(EntryText(pValueName).toUtf8()) < 0 || !file.commit()) {
        throw EAutostartError(QStringLiteral("Não foi possível gravar %1: %2").arg(entryFile, file.errorString()));
    }
}
