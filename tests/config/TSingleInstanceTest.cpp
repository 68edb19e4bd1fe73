#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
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

// A runtime folder where no lock file can be made: no lock, and the program
// runs anyway (the caller decides); the reason names the file.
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

// A symbolic link in the (shared) runtime folder is not followed.
TEST(TSingleInstance, SymbolicLinkIsNotFollowed)
{
    QTemporaryDir folder;
    const QString target = folder.filePath(u"alvo"_s);
    ASSERT_TRUE(QFile::link(target, folder.filePath(u"QuillonMutex_quillon_6000"_s)));
    TSingleInstance lock(u"QuillonMutex_quillon_6000"_s, folder.path());
    EXPECT_EQ(lock.Acquire(), TState::Unavailable);
    EXPECT_FALSE(QFile::exists(target));
}

TEST(TSingleInstance, RuntimeFolder)
{
    QTemporaryDir folder;
    const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(folder.path()));
    EXPECT_EQ(TSingleInstance::RuntimeFolder(), QDir::cleanPath(folder.path()));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(folder.filePath(u"nao-existe"_s)));
    EXPECT_EQ(TSingleInstance::RuntimeFolder(), QDir::cleanPath(QDir::tempPath()));
    qunsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(TSingleInstance::RuntimeFolder(), QDir::cleanPath(QDir::tempPath()));
    if (!saved.isNull()) {
        qputenv("XDG_RUNTIME_DIR", saved);
    }
}

}  // namespace
