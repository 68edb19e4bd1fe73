#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "QtPrinters.h"
#include "db/TFirebirdLock.h"

// Where the embedded engine may keep its lock and shared-memory files: never in
// a folder that another user made or can write to.

namespace {

TEST(TFirebirdLockTest, OnlyAFolderOfTheSystemClosedToOthersIsUsable)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const auto make = [&root](const char* pName, mode_t pMode) {
        const QString path = root.filePath(QString::fromLatin1(pName));
        EXPECT_TRUE(QDir().mkdir(path));
        EXPECT_EQ(::chmod(QFile::encodeName(path).constData(), pMode), 0);
        return path;
    };
    const QString open = make("open", 0777);
    const QString sticky = make("sticky", 01777);
    const QString closed = make("closed", 0770);
    const QString file = root.filePath(QStringLiteral("file"));
    QFile(file).open(QIODevice::WriteOnly);
    const QString link = root.filePath(QStringLiteral("link"));
    ASSERT_EQ(::symlink(QFile::encodeName(closed).constData(), QFile::encodeName(link).constData()), 0);

    EXPECT_FALSE(TFirebirdLock::Usable(open));
    EXPECT_FALSE(TFirebirdLock::Usable(sticky));
    EXPECT_FALSE(TFirebirdLock::Usable(file));
    EXPECT_FALSE(TFirebirdLock::Usable(link));
    // A closed folder of this user's is the system's only when this user is root.
    EXPECT_EQ(TFirebirdLock::Usable(closed), ::geteuid() == 0);
    EXPECT_EQ(TFirebirdLock::Usable(root.filePath(QStringLiteral("missing"))), ::geteuid() == 0);
}

TEST(TFirebirdLockTest, AGivenLockFolderIsLeftAlone)
{
    const QByteArray previous = qgetenv("FIREBIRD_LOCK");
    const bool had = qEnvironmentVariableIsSet("FIREBIRD_LOCK");
    qputenv("FIREBIRD_LOCK", "/somewhere/given");
    QString error;
    EXPECT_TRUE(TFirebirdLock::Arrange(error).isEmpty());
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(qgetenv("FIREBIRD_LOCK"), QByteArray("/somewhere/given"));
    if (had) {
        qputenv("FIREBIRD_LOCK", previous);
    } else {
        qunsetenv("FIREBIRD_LOCK");
    }
}

}  // namespace
