/*
 * Keeps result messages on disk until the results folder takes them. Keep stores the bytes under a
 * name that sorts by time; Deliver first frees the claims of dead processes, then walks the
 * waiting files in name order, claiming, saving and removing each. The folder itself is the shared
 * state between threads and processes, and renames inside it decide who owns a file. A spooled
 * file is removed only after TResultFile::Save has succeeded, so a failed delivery leaves the
 * message waiting.
 */
#include "query/TResultSpool.h"

#include <atomic>
#include <cerrno>
#include <csignal>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <unistd.h>

#include "config/TConfigJson.h"
#include "query/TResultFile.h"
#include "util/TTextCodec.h"

const QString TResultSpool::kFolderName = QStringLiteral("resultados-pendentes");

namespace {

// Must match the ending TResultFile::FileName adds, since Keep writes through it and Waiting finds
// files by this pattern.
const QString kExtension = QStringLiteral(".astm");
// A claimed file: "." + its spooled name + this + the claiming process's id +
// "-" + a random part. The leading dot keeps it out of the waiting list.
const QString kClaimMark = QStringLiteral(".claim-");

// Orders messages this process spools within the same millisecond.
std::atomic<unsigned> gSequence{0};

// Waiting files, oldest first: their names begin with the UTC time they were
// spooled and a sequence number.
QStringList Waiting(const QString& pFolder)
{
    return QDir(pFolder).entryList({u'*' + kExtension}, QDir::Files, QDir::Name);
}

bool Rename(const QString& pFrom, const QString& pTo)
{
    return ::rename(QFile::encodeName(pFrom).constData(), QFile::encodeName(pTo).constData()) == 0;
}

// A claim left by a process that ended in the middle of a delivery waits again
// under its spooled name.
void ReleaseAbandonedClaims(const QString& pFolder)
{
    const QStringList claims =
        QDir(pFolder).entryList({QStringLiteral(".*") + kClaimMark + u'*'}, QDir::Files | QDir::Hidden, QDir::Name);
    for (const QString& claim : claims) {
        const qsizetype mark = claim.lastIndexOf(kClaimMark);
        // For ".a.astm.claim-123-ff" the mark is at 7, the owner is "123" and the spooled name is
        // the 6 characters from position 1, "a.astm".
        const QString owner = claim.mid(mark + kClaimMark.size()).section(u'-', 0, 0);
        bool isNumber = false;
        const pid_t pid = owner.toInt(&isNumber);
        // A claim with this process's own id may belong to another thread that is delivering right
        // now, so it is left alone.
        if (!isNumber || pid <= 0 || pid == getpid()) {
            continue;
        }
        // Signal 0 only tests whether the process exists. Any error but ESRCH, such as EPERM for
        // another user's process, means it may still be alive, and its claim stays.
        if (::kill(pid, 0) != 0 && errno == ESRCH) {
            Rename(pFolder + claim, pFolder + claim.mid(1, mark - 1));
        }
    }
}

// Reverses TResultFile::Content. "A\r\nB\r\n" splits into "A", "B" and an empty piece after the
// last line end, which is dropped.
QStringList LinesOf(const QByteArray& pContent)
{
    QStringList lines = TTextCodec::DecodeAnsi(pContent).split(QStringLiteral("\r\n"));
    if (!lines.isEmpty() && lines.last().isEmpty()) {
        lines.removeLast();
    }
    return lines;
}

}  // namespace

QString TResultSpool::FolderOf(const TConfigJson& pConfig)
{
    if (pConfig.fileName().isEmpty()) {
        return QString();
    }
    return QFileInfo(pConfig.fileName()).absolutePath() + u'/' + kFolderName + u'/';
}

bool TResultSpool::Keep(const QString& pFolder, const QByteArray& pContent, QString& pPath, QString& pError)
{
    if (pFolder.isEmpty()) {
        pError = QStringLiteral("sem pasta de espera");
        return false;
    }
    TResultFile::CreateDirectory(pFolder);
    // UTC keeps the order across clock changes for daylight saving, and the fixed widths make name
    // order equal time order. The random part separates processes that spool at the same moment
    // with the same sequence number.
    const QString name = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmsszzz"))
                         + QStringLiteral("-%1-%2")
                               .arg(gSequence.fetch_add(1) % 1000000, 6, 10, QLatin1Char('0'))
                               .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
    TResultFileName fileName{pFolder, name, 0};
    if (!TResultFile::Save(fileName, pContent, pError)) {
        return false;
    }
    // Read after Save, which may have raised the counter.
    pPath = fileName.Path();
    return true;
}

bool TResultSpool::HasPending(const QString& pFolder)
{
    // The claims start with a dot, so they are listed only with QDir::Hidden.
    return !pFolder.isEmpty()
           && !QDir(pFolder).entryList({QStringLiteral("*") + kExtension, QStringLiteral(".*") + kClaimMark + u'*'},
                                       QDir::Files | QDir::Hidden)
                   .isEmpty();
}

int TResultSpool::Deliver(const QString& pFolder, const TConfigJson& pConfig, const TLogFunction& pDoLog)
{
    if (pFolder.isEmpty() || !QFileInfo(pFolder).isDir()) {
        return 0;
    }
    ReleaseAbandonedClaims(pFolder);
    int delivered = 0;
    for (const QString& name : Waiting(pFolder)) {
        const QString spooled = pFolder + name;
        const QString claimed = pFolder + u'.' + name + kClaimMark + QString::number(getpid()) + u'-'
                                + QString::number(QRandomGenerator::global()->generate(), 16);
        if (!Rename(spooled, claimed)) {
            continue;  // another delivery took it
        }
        QFile file(claimed);
        if (!file.open(QIODevice::ReadOnly)) {
            Rename(claimed, spooled);
            break;
        }
        const QByteArray content = file.readAll();
        file.close();

        // The lines serve only to find the identifier; what gets saved is the spooled bytes
        // unchanged.
        const QStringList lines = LinesOf(content);
        // The settings are read again for each file, so a changed results folder applies from the
        // next file on.
        const QString directory = TResultFile::DirectoryFromSetting(pConfig.Snapshot()->analyzer.directoryToResults);
        TResultFile::CreateDirectory(directory);
        TResultFileName fileName = TResultFile::FirstFreeName(
            directory, TResultFile::NameFromSampleId(TResultFile::SampleIdFromLines(lines)));
        QString error;
        if (!TResultFile::Save(fileName, content, error)) {
            // Going back to the old name restores the file's place in the order, and stopping here
            // keeps newer results from overtaking it.
            Rename(claimed, spooled);
            break;
        }
        QFile::remove(claimed);
        ++delivered;
        pDoLog(QStringLiteral("*** Resultado SALVO: %1 (%2 linhas)")
                   .arg(fileName.Path(), QString::number(content.count("\r\n"))));
        pDoLog(QStringLiteral("---"));
    }
    return delivered;
}
