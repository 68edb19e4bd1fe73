/*
 * Checks how TAutostart turns a program path into a desktop entry and keeps that file in step with
 * a flag. The tests that touch the disk work in a temporary folder of their own, hand the folder
 * and the program path to the constructor and then look at what Sync left behind. Within a test
 * the order of the Sync calls matters, because a call starts from the files that the previous one
 * left. The last test changes the process environment and puts it back by hand.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "QtPrinters.h"
#include "ui/TAutostart.h"

// The start-with-the-session entry in a temporary autostart folder.

namespace {

using namespace Qt::Literals::StringLiterals;

QString ReadFile(const QString& pFileName)
{
    QFile file(pFileName);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The assertion returns from this helper and not from the caller: after a failed open the test is
// marked as failed but runs on.
void Touch(const QString& pFileName)
{
    QFile file(pFileName);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << pFileName.toStdString();
}

TEST(TAutostartTest, ExecValueQuotesAndEscapesThePath)
{
    struct TRow
    {
        QString path;
        QString exec;
    };
    // The literals add a third level of escaping: for the path /opt/a\b the quoting gives two
    // backslashes, the string value doubles them to four, and the C++ literal spells those four as
    // eight.
    const TRow rows[] = {
        {u"/opt/quillon/quillon"_s, u"\"/opt/quillon/quillon\""_s},
        {u"/home/ana maria/Área de Trabalho/quillon"_s, u"\"/home/ana maria/Área de Trabalho/quillon\""_s},
        // Inside the quotes " ` $ \ take a backslash, which the string value doubles.
        {u"/opt/a\"b/quillon"_s, u"\"/opt/a\\\\\"b/quillon\""_s},
        {u"/opt/$HOME/`x`"_s, u"\"/opt/\\\\$HOME/\\\\`x\\\\`\""_s},
        {u"/opt/a\\b"_s, u"\"/opt/a\\\\\\\\b\""_s},
        // A % would start a field code.
        {u"/opt/100%/quillon"_s, u"\"/opt/100%%/quillon\""_s},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.path.toStdString());
        EXPECT_EQ(TAutostart::ExecValue(row.path), row.exec);
    }
}

TEST(TAutostartTest, EntryIsWrittenAndRemovedAndTheLegacyEntryGoes)
{
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const QString folder = home.filePath(u"config/autostart"_s);  // made when missing
    const TAutostart autostart(folder, u"/opt/quillon/quillon"_s);
    const QString name = u"Quillon quillon__opt_quillon_quillon"_s;
    const QString entry = folder + u"/Quillon quillon__opt_quillon_quillon.desktop"_s;
    EXPECT_EQ(autostart.EntryFile(name), entry);

    autostart.Sync(name, true);
    EXPECT_EQ(ReadFile(entry),
              u"[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Quillon quillon__opt_quillon_quillon\n"
              "Exec=\"/opt/quillon/quillon\"\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n"_s);

    Touch(folder + u"/Quillon.desktop"_s);
    Touch(folder + u"/Outro.desktop"_s);
    autostart.Sync(name, true);
    EXPECT_FALSE(QFileInfo::exists(folder + u"/Quillon.desktop"_s));
    EXPECT_TRUE(QFileInfo::exists(entry));

    autostart.Sync(name, false);
    EXPECT_FALSE(QFileInfo::exists(entry));
    // Removing what is not there is no error; other programs' entries stay.
    autostart.Sync(name, false);
    EXPECT_TRUE(QFileInfo::exists(folder + u"/Outro.desktop"_s));
}

TEST(TAutostartTest, FolderThatCannotBeMadeChangesNothing)
{
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    // A file where the folder should be.
    const QString folder = home.filePath(u"autostart"_s);
    Touch(folder);
    const TAutostart autostart(folder, u"/opt/quillon/quillon"_s);
    // Sync cannot make the folder, as a file has its name, and is expected to return quietly here,
    // unlike the failures of the next test, which throw.
    EXPECT_NO_THROW(autostart.Sync(u"Quillon x"_s, true));
    EXPECT_TRUE(QFileInfo(folder).isFile());
}

TEST(TAutostartTest, EntryThatCannotBeWrittenOrRemovedThrows)
{
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const TAutostart autostart(home.path(), u"/opt/quillon/quillon"_s);
    // A folder with something in it where the entry should be.
    ASSERT_TRUE(QDir().mkpath(home.filePath(u"Quillon x.desktop/inside"_s)));
    EXPECT_THROW(autostart.Sync(u"Quillon x"_s, true), EAutostartError);
    EXPECT_THROW(autostart.Sync(u"Quillon x"_s, false), EAutostartError);
    ASSERT_TRUE(QDir().mkpath(home.filePath(u"Quillon.desktop/inside"_s)));
    // No entry named Quillon y exists, so what fails here is the removal of the legacy
    // Quillon.desktop, which is now a folder with content.
    EXPECT_THROW(autostart.Sync(u"Quillon y"_s, false), EAutostartError);
}

TEST(TAutostartTest, DefaultFolderFollowsXdgConfigHome)
{
    // A null array means that the variable was not set, and the test then ends with it unset.
    const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", "/srv/config");
    EXPECT_EQ(TAutostart::DefaultFolder(), u"/srv/config/autostart"_s);
    // A relative path does not count.
    qputenv("XDG_CONFIG_HOME", "config");
    EXPECT_EQ(TAutostart::DefaultFolder(), QDir::homePath() + u"/.config/autostart"_s);
    qunsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(TAutostart::DefaultFolder(), QDir::homePath() + u"/.config/autostart"_s);
    if (!saved.isNull()) {
        qputenv("XDG_CONFIG_HOME", saved);
    }
}

}  // namespace
