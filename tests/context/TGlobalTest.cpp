/*
 * Checks the names a TGlobal derives from an executable's path, and what its constructor sets up
 * from them. The naming tests call static functions with fixed paths; the others build a TGlobal
 * on a path inside a QTemporaryDir, where no executable is ever created, and look at its fields
 * and at the files on disk. Steps hand state to one another through those files, so a test closes
 * what it wrote before the context reads or moves it. The folder is declared before the contexts
 * in it and so outlives them.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "QtPrinters.h"
#include "context/TGlobal.h"

// The shared context built beside an executable in a temporary folder.

namespace {

using namespace Qt::Literals::StringLiterals;

TEST(TGlobalTest, InstanceName)
{
    struct TRow
    {
        QString path;
        QString name;
    };
    // The name is the file name without its last extension, case kept, then "_" and the whole path
    // lowered with "/", ":" and "\" turned into "_". The path's leading "/" gives the second
    // underscore: "/opt/a:b\c/quillon" becomes "quillon_" + "_opt_a_b_c_quillon".
    const TRow rows[] = {
        {u"/opt/Quillon/Quillon"_s, u"Quillon__opt_quillon_quillon"_s},
        // Only A to Z are lowered; the extension of the path part stays.
        {u"/srv/Laboratório ÁGUA/Quillon.bin"_s, u"Quillon__srv_laboratório Água_quillon.bin"_s},
        {u"/opt/a:b\\c/quillon"_s, u"quillon__opt_a_b_c_quillon"_s},
        {u"/opt/dot.ted/app.v2.exe"_s, u"app.v2__opt_dot.ted_app.v2.exe"_s},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.path.toStdString());
        EXPECT_EQ(TGlobal::BuildInstanceName(row.path), row.name);
    }
}

TEST(TGlobalTest, FileNamesBesideTheExecutable)
{
    struct TRow
    {
        QString path;
        QString log;
        QString config;
    };
    // A dot counts as an extension only after the last "/": the row with "v1.2" would give
    // "/opt/v1.txt" if the folder's dot were taken.
    const TRow rows[] = {
        {u"/opt/Quillon/quillon"_s, u"/opt/Quillon/quillon.txt"_s, u"/opt/Quillon/quillon.json"_s},
        {u"/opt/Quillon/Quillon.exe"_s, u"/opt/Quillon/Quillon.txt"_s, u"/opt/Quillon/Quillon.json"_s},
        {u"/opt/v1.2/quillon"_s, u"/opt/v1.2/quillon.txt"_s, u"/opt/v1.2/quillon.json"_s},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.path.toStdString());
        EXPECT_EQ(TGlobal::ChangeFileExt(row.path, u".txt"_s), row.log);
        EXPECT_EQ(TGlobal::ChangeFileExt(row.path, u".json"_s), row.config);
    }
}

TEST(TGlobalTest, BuildsTheContextInTheExecutablesFolder)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString executable = folder.filePath(u"Quillon"_s);

    TGlobal context(executable);

    // The temporary folder's name differs at each run, so the expected name is worked out here by
    // the same rule instead of being a literal.
    QString lowered = folder.path();
    for (QChar& c : lowered) {
        if (c >= u'A' && c <= u'Z') {
            // 'A' to 'Z' lie 32 below 'a' to 'z': 65 becomes 97.
            c = QChar(c.unicode() + 32);
        }
    }
    lowered.replace(u'/', u'_');
    EXPECT_EQ(context.instanceName, u"Quillon_"_s + lowered + u"_quillon"_s);
    EXPECT_EQ(context.logFileName, folder.filePath(u"Quillon.txt"_s));
    EXPECT_EQ(context.configFileName, folder.filePath(u"Quillon.json"_s));
    EXPECT_EQ(context.log.fileName(), folder.filePath(u"Quillon.txt"_s));
    EXPECT_EQ(context.config.fileName(), folder.filePath(u"Quillon.json"_s));
    // A new configuration file with the defaults, and the database log folder.
    EXPECT_TRUE(QFileInfo::exists(folder.filePath(u"Quillon.json"_s)));
    EXPECT_EQ(context.config.Snapshot()->tcpServer.port, 6000);
    EXPECT_TRUE(QFileInfo(folder.filePath(u"logs"_s)).isDir());
    EXPECT_EQ(context.myDB.Log().fileName(), folder.filePath(u"logs/myDB.txt"_s));
    EXPECT_EQ(context.myDB.DBInfo(), context.config.Snapshot()->myDBInfo);
    // Building the context hands over the database settings but opens no connection.
    EXPECT_FALSE(context.myDB.Connected());
}

// The main log moves to its backup once it holds 300 000 bytes: a line written
// to a file one byte short of that goes on top of it, a line written to a full
// file starts a new one.
TEST(TGlobalTest, MainLogRotatesAt300000Bytes)
{
    struct TRow
    {
        const char* name;
        qsizetype oldSize;
        bool rotated;
    };
    const TRow rows[] = {
        {.name = "OneByteShort", .oldSize = 299999, .rotated = false},
        {.name = "Full", .oldSize = 300000, .rotated = true},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        // A new folder for each row, so a backup made by one row cannot be found by the next.
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        TGlobal context(folder.filePath(u"quillon"_s));
        // Lines of the usual shape, each ended by CR LF.
        QByteArray old = QByteArray(row.oldSize - 2, 'a') + "\r\n";
        // Overwrites two bytes in place, so the text becomes two lines and the size stays exactly
        // oldSize.
        old[100] = '\r';
        old[101] = '\n';
        {
            // Opening with WriteOnly empties the file, so its size is exact whatever the context
            // wrote before; the block closes it before the log is used.
            QFile file(context.logFileName);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            ASSERT_EQ(file.write(old), row.oldSize);
        }

        context.log.make(u"Nova linha"_s);

        // Sizes and whole-content flags: a 300 000-byte difference would drown the report.
        QFile file(context.logFileName);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray now = file.readAll();
        // New lines go on top, so the first CR LF ends the new one. With no CR LF, indexOf gives
        // -1 and one byte is left, which fails the check below.
        const QByteArray newLine = now.left(now.indexOf("\r\n") + 2);
        EXPECT_TRUE(newLine.endsWith("\tNova linha\r\n")) << newLine.left(200).toStdString();
        QFile backup(folder.filePath(u"quillon.anterior.txt"_s));
        if (row.rotated) {
            EXPECT_EQ(now.size(), newLine.size()) << "the new file holds the new line alone";
            ASSERT_TRUE(backup.open(QIODevice::ReadOnly)) << "no backup file";
            const QByteArray moved = backup.readAll();
            EXPECT_EQ(moved.size(), row.oldSize);
            EXPECT_TRUE(moved == old) << "the backup is not the old file";
        } else {
            // The file may end above 300 000 bytes: the size counts before the line is written,
            // not after.
            EXPECT_EQ(now.size(), newLine.size() + row.oldSize);
            EXPECT_TRUE(now.endsWith(old)) << "the old lines are not below the new one";
            EXPECT_FALSE(backup.exists());
        }
    }
}

TEST(TGlobalTest, ExistingConfigurationIsLoaded)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    {
        // The block destroys the first context before the second is built on the same files.
        TGlobal first(folder.filePath(u"quillon"_s));
        TConfigValues values = *first.config.Snapshot();
        values.tcpServer.port = 6123;
        values.myDBInfo.database = u"/dados/lis.fdb"_s;
        // Save takes no argument and values is only a copy, so the change has to be published
        // first.
        first.config.Publish(values);
        first.config.Save();
    }
    TGlobal second(folder.filePath(u"quillon"_s));
    // 6123 is not the default 6000, so it can only have come from the saved file.
    EXPECT_EQ(second.config.Snapshot()->tcpServer.port, 6123);
    EXPECT_EQ(second.myDB.DBInfo().database, u"/dados/lis.fdb"_s);
}

TEST(TGlobalTest, BrokenConfigurationRaisesTheConfigurationError)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    {
        QFile file(folder.filePath(u"quillon.json"_s));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // JSON cut off where the value should be; the end of the block closes the file, so the
        // text is on disk before the context reads it.
        file.write("{ \"tcpServer\": ");
    }
    try {
        TGlobal context(folder.filePath(u"quillon"_s));
        FAIL() << "a broken configuration was accepted";
    } catch (const EConfigError& error) {
        // The message has to carry the full path, so that the user can tell which file to mend.
        EXPECT_TRUE(error.Message().contains(folder.filePath(u"quillon.json"_s))) << error.Message().toStdString();
    }
}

}  // namespace
