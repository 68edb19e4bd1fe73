#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "QtPrinters.h"
#include "config/TSingleInstance.h"

namespace {

using namespace Qt::Literals::StringLiterals;
using TState = TSingleInstance::TState;

TEST(TSingleInstance, NameFromTheExecutableFileNameAndThePort)
{
    EXPECT_EQ(TSingleInstance::NameFor(u"/opt/Quillon/quillon"_s, 6000), u"QuillonMutex_quillon_6000"_s);
    // The folder does not count; the extension does.
    EXPECT_EQ(TSingleInstance::NameFor(u"/srv/Lab 2/Quillon.bin"_s, 6001), u"QuillonMutex_Quillon.bin_6001"_s);
}

// Each object opens the lock file anew: two holders in one process exclude
// each other as two processes would.
TEST(TSingleInstance, OneHolderPerName)
{
    QTemporaryDir folder;
    TSingleInstance first(u"QuillonMutex_quillon_6000"_s, folder.path());
    TSingleInstance second(u"QuillonMutex_quillon_6000"_s, folder.path());
    TSingleInstance otherPort(u"QuillonMutex_quillon_6001"_s, folder.path());
    EXPECT_EQ(first.Acquire(), TState::Acquired);
    EXPECT_EQ(first.Acquire(), TState::Acquired);
    EXPECT_EQ(second.Acquire(), TState::AlreadyRunning);
    EXPECT_EQ(otherPort.Acquire(), TState::Acquired);
    EXPECT_EQ(first.fileName(), folder.filePath(u"QuillonMutex_quillon_6000"_s));

    first.Release();
    EXPECT_EQ(second.Acquire(), TState::Acquired);
    {
        TSingleInstance third(u"QuillonMutex_quillon_6000"_s, folder.path());
        EXPECT_EQ(third.Acquire(), TState::AlreadyRunning);
    }
    // The destructor releases.
    std::optional<TSingleInstance> scoped(std::in_place, u"QuillonMutex_x_1"_s, folder.path());
    EXPECT_EQ(scoped->Acquire(), TState::Acquired);
    scoped.reset();
    TSingleInstance after(u"QuillonMutex_x_1"_s, folder.path());
    EXPECT_EQ(after.Acquire(), TState::Acquired);
}

// A runtime folder where no lock file can be made: no lock, and the reason
// names the folder or the file.
TEST(TSingleInstance, NoLockFileMeansUnavailable)
{
    QTemporaryDir folder;
    QFile notAFolder(folder.filePath(u"file"_s));
    ASSERT_TRUE(notAFolder.open(QIODevice::WriteOnly));
    notAFolder.close();
    TSingleInstance under(u"QuillonMutex_quillon_6000"_s, notAFolder.fileName());
    EXPECT_EQ(under.Acquire(), TState::Unavailable);
    EXPECT_TRUE(under.error().startsWith(notAFolder.fileName())) << under.error().toStdString();

    TSingleInstance missing(u"QuillonMutex_quillon_6000"_s, folder.filePath(u"nao-existe"_s));
    EXPECT_EQ(missing.Acquire(), TState::Unavailable);

    if (geteuid() != 0) {
        const QString closed = folder.filePath(u"fechada"_s);
        ASSERT_TRUE(QDir().mkdir(closed));
        QFile::setPermissions(closed, QFile::ReadOwner | QFile::ExeOwner);
        TSingleInstance unwritable(u"QuillonMutex_quillon_6000"_s, closed);
        EXPECT_EQ(unwritable.Acquire(), TState::Unavailable);
        QFile::setPermissions(closed, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
}

// A symbolic link in place of the lock file is not followed.
TEST(TSingleInstance, SymbolicLinkIsNotFollowed)
{
    QTemporaryDir folder;
    const QString target = folder.filePath(u"alvo"_s);
    ASSERT_TRUE(QFile::link(target, folder.filePath(u"QuillonMutex_quillon_6000"_s)));
    TSingleInstance lock(u"QuillonMutex_quillon_6000"_s, folder.path());
    EXPECT_EQ(lock.Acquire(), TState::Unavailable);
    EXPECT_FALSE(QFile::exists(target));
}

// An environment variable set (or, with a null value, removed) for one scope.
class TEnvironmentValue
{
public:
    TEnvironmentValue(const char* pName, const QByteArray& pValue)
        : name(pName)
        , saved(qgetenv(pName))
    {
        Set(pValue);
    }
    ~TEnvironmentValue() { Set(saved); }
    TEnvironmentValue(const TEnvironmentValue&) = delete;
    TEnvironmentValue& operator=(const TEnvironmentValue&) = delete;

private:
    void Set(const QByteArray& pValue) const
    {
        if (pValue.isNull()) {
            qunsetenv(name);
        } else {
            qputenv(name, pValue);
        }
    }

    const char* name;
    QByteArray saved;
};

// How a test leaves the folder before the lock looks at it.
enum class TPlace
{
    Missing,
    Folder,       // a folder of this user's with the row's mode
    NobodyOwns,   // the same, given to user nobody (needs root)
    Link,         // a symbolic link to a folder of this user's, mode 0700
    RegularFile,  // a file of this user's
};

// Leaves pPath as pPlace says; false when the test cannot.
bool Prepare(const QString& pPath, TPlace pPlace, QFile::Permissions pMode)
{
    const QByteArray path = QFile::encodeName(pPath);
    switch (pPlace) {
    case TPlace::Missing:
        return true;
    case TPlace::Folder:
    case TPlace::NobodyOwns:
        return QDir().mkdir(pPath) && QFile::setPermissions(pPath, pMode)
               && (pPlace == TPlace::Folder || ::chown(path.constData(), 65534, 65534) == 0);
    case TPlace::Link: {
        const QString target = pPath + u"-alvo"_s;
        return QDir().mkdir(target) && QFile::link(target, pPath);
    }
    case TPlace::RegularFile: {
        QFile file(pPath);
        return file.open(QIODevice::WriteOnly);
    }
    }
    return false;
}

constexpr QFile::Permissions kOwner = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

// Without a usable $XDG_RUNTIME_DIR the locks go to quillon-<uid> in the
// temporary folder, which every user can write to: whoever made that name
// first must not be able to take or replace the lock.
TEST(TSingleInstance, PrivateFolderInTheTemporaryFolder)
{
    struct TRow
    {
        const char* name;
        TPlace place;
        QFile::Permissions mode;
        bool usable;
    };
    const TRow rows[] = {
        {.name = "made when missing", .place = TPlace::Missing, .mode = {}, .usable = true},
        {.name = "own, 0700", .place = TPlace::Folder, .mode = kOwner, .usable = true},
        {.name = "own, 0500", .place = TPlace::Folder, .mode = QFile::ReadOwner | QFile::ExeOwner, .usable = true},
        {.name = "own, 0710", .place = TPlace::Folder, .mode = kOwner | QFile::ExeGroup, .usable = false},
        {.name = "own, 0701", .place = TPlace::Folder, .mode = kOwner | QFile::ExeOther, .usable = false},
        {.name = "own, 0770", .place = TPlace::Folder, .mode = kOwner | QFile::WriteGroup, .usable = false},
        {.name = "another user's, 0700", .place = TPlace::NobodyOwns, .mode = kOwner, .usable = false},
        {.name = "a link to an own folder", .place = TPlace::Link, .mode = kOwner, .usable = false},
        {.name = "a regular file", .place = TPlace::RegularFile, .mode = {}, .usable = false},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.place == TPlace::NobodyOwns && ::geteuid() != 0) {
            continue;  // only root can give a folder away
        }
        // Only root writes the lock file into a folder without write access;
        // anyone else gets a lock that cannot be taken.
        const bool writable = ::geteuid() == 0 || !row.mode || (row.mode & QFile::WriteOwner);
        QTemporaryDir temporary;
        ASSERT_TRUE(temporary.isValid());
        const TEnvironmentValue tmpdir("TMPDIR", QFile::encodeName(temporary.path()));
        const TEnvironmentValue runtime("XDG_RUNTIME_DIR", QByteArray());
        const QString expected = temporary.filePath(u"quillon-"_s + QString::number(::geteuid()));
        ASSERT_TRUE(Prepare(expected, row.place, row.mode));

        QString error;
        const QString folder = TSingleInstance::LockFolder(error);
        TSingleInstance lock(u"QuillonMutex_quillon_6000"_s);
        if (row.usable) {
            EXPECT_EQ(folder, expected) << error.toStdString();
            struct stat info
            {};
            ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &info), 0);
            EXPECT_EQ(info.st_mode & 077, 0U);
            if (writable) {
                EXPECT_EQ(lock.Acquire(), TState::Acquired) << lock.error().toStdString();
                EXPECT_EQ(lock.fileName(), expected + u"/QuillonMutex_quillon_6000"_s);
            } else {
                EXPECT_EQ(lock.Acquire(), TState::Unavailable);
            }
        } else {
            EXPECT_EQ(folder, QString());
            EXPECT_TRUE(error.startsWith(expected + u": "_s)) << error.toStdString();
            EXPECT_EQ(lock.Acquire(), TState::Unavailable);
            EXPECT_EQ(lock.error(), error);
            EXPECT_FALSE(QFileInfo::exists(expected + u"/QuillonMutex_quillon_6000"_s));
        }
    }
}

// $XDG_RUNTIME_DIR is used only when it is this user's folder and no one
// else can write to it; otherwise the private folder serves.
TEST(TSingleInstance, RuntimeFolderOnlyWhenClosedToWriting)
{
    struct TRow
    {
        const char* name;
        TPlace place;
        QFile::Permissions mode;
        bool used;
    };
    const TRow rows[] = {
        {.name = "own, 0700", .place = TPlace::Folder, .mode = kOwner, .used = true},
        {.name = "own, 0755",
         .place = TPlace::Folder,
         .mode = kOwner | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther,
         .used = true},
        {.name = "own, 0770",
         .place = TPlace::Folder,
         .mode = kOwner | QFile::WriteGroup | QFile::ExeGroup,
         .used = false},
        {.name = "own, 0702", .place = TPlace::Folder, .mode = kOwner | QFile::WriteOther, .used = false},
        {.name = "another user's, 0700", .place = TPlace::NobodyOwns, .mode = kOwner, .used = false},
        {.name = "a link to an own folder", .place = TPlace::Link, .mode = kOwner, .used = false},
        {.name = "missing", .place = TPlace::Missing, .mode = {}, .used = false},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.place == TPlace::NobodyOwns && ::geteuid() != 0) {
            continue;  // only root can give a folder away
        }
        QTemporaryDir temporary;
        ASSERT_TRUE(temporary.isValid());
        const QString runtimeFolder = temporary.filePath(u"run"_s);
        ASSERT_TRUE(Prepare(runtimeFolder, row.place, row.mode));
        const TEnvironmentValue tmpdir("TMPDIR", QFile::encodeName(temporary.path()));
        const TEnvironmentValue runtime("XDG_RUNTIME_DIR", QFile::encodeName(runtimeFolder + u'/'));

        QString error;
        EXPECT_EQ(TSingleInstance::LockFolder(error),
                  row.used ? runtimeFolder : temporary.filePath(u"quillon-"_s + QString::number(::geteuid())))
            << error.toStdString();
        EXPECT_EQ(error, QString());
    }
}

// Whatever keeps the lock file from being opened is an error: never taken
// for another copy running, which would end the program without a word of
// the real cause.
TEST(TSingleInstance, LockFileThatCannotBeOpenedIsAnError)
{
    QTemporaryDir folder;
    ASSERT_TRUE(QDir().mkdir(folder.filePath(u"QuillonMutex_quillon_6000"_s)));
    TSingleInstance lock(u"QuillonMutex_quillon_6000"_s, folder.path());
    EXPECT_EQ(lock.Acquire(), TState::Unavailable);
    EXPECT_TRUE(lock.error().startsWith(folder.filePath(u"QuillonMutex_quillon_6000"_s) + u": "_s))
        << lock.error().toStdString();

    // A folder given by the caller is checked as the runtime folder is.
    const QString shared = folder.filePath(u"compartilhada"_s);
    ASSERT_TRUE(QDir().mkdir(shared));
    ASSERT_TRUE(QFile::setPermissions(shared, kOwner | QFile::WriteGroup | QFile::ExeGroup));
    TSingleInstance inShared(u"QuillonMutex_quillon_6000"_s, shared);
    EXPECT_EQ(inShared.Acquire(), TState::Unavailable);
    EXPECT_TRUE(inShared.error().startsWith(shared + u": "_s)) << inShared.error().toStdString();
    EXPECT_FALSE(QFileInfo::exists(shared + u"/QuillonMutex_quillon_6000"_s));
}

// One name per configuration file, however the path to it is written.
TEST(TSingleInstance, ConfigNameFromTheCanonicalPath)
{
    QTemporaryDir folder;
    QFile config(folder.filePath(u"quillon.json"_s));
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.close();
    ASSERT_TRUE(QDir().mkdir(folder.filePath(u"sub"_s)));
    ASSERT_TRUE(QFile::link(config.fileName(), folder.filePath(u"ligado.json"_s)));
    QFile other(folder.filePath(u"outro.json"_s));
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.close();

    const QString name = TSingleInstance::ConfigNameFor(config.fileName());
    EXPECT_TRUE(name.startsWith(u"QuillonConfig_"_s)) << name.toStdString();
    EXPECT_EQ(name.size(), 14 + 64);
    EXPECT_EQ(TSingleInstance::ConfigNameFor(folder.filePath(u"sub/../quillon.json"_s)), name);
    EXPECT_EQ(TSingleInstance::ConfigNameFor(folder.filePath(u"ligado.json"_s)), name);
    EXPECT_NE(TSingleInstance::ConfigNameFor(other.fileName()), name);
}

}  // namespace
