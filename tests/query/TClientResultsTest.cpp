#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "LinkTestSupport.h"
#include "QtPrinters.h"
#include "ResultsTestSupport.h"
#include "config/TConfigJson.h"
#include "link/TClient.h"

// TClient's result capture on real files: which name a message gets, what the
// file holds, what is logged, and what stays behind when the write fails.

namespace {

using namespace Qt::Literals::StringLiterals;
using resultstest::kStamp;
using resultstest::ReadFile;

class TClientResultsTest : public resultstest::TResultsFolderTest
{
protected:
    resultstest::TFixedClockScope clock;
    std::mutex dbLock;
    linktest::TLogRecorder log;
    // Declared last, so the lock and the log exist before the client and outlive it. It is built
    // before SetUp publishes the folder, so the settings must be read at the time of use. Saving
    // results works without a database here.
    TClient client{config, nullptr, dbLock, log.Function()};
};

// The lines of a message as the main buffer holds them, from the bytes of its
// file: every line ends in CR LF there.
QStringList LinesOf(const QByteArray& pFile)
{
    // The closing CR LF leaves an empty piece at the end, which is removed. A line feed of its own
    // stays at the head of the next line: CR LF LF 2P yields a line that starts with LF.
    QStringList lines = QString::fromLatin1(pFile).split(u"\r\n"_s);
    lines.removeLast();
    return lines;
}

TEST_F(TClientResultsTest, NamesTheFileAfterTheSample)
{
    struct TCase
    {
        const char* name;
        QByteArray file;  // the message as its file holds it
        QString fileName;
    };
    // Two or three characters count as short and get an underscore and the stamp, so LAB becomes
    // LAB_ plus the stamp while LAB4 stands alone. Without an identifier the stamp is the whole
    // name.
    const TCase cases[] = {
        {"patient ID 3", "H|\\^&\r\nP|1|PRAC|LAB|PID3\r\nL|1|N\r\n", u"PID3.astm"_s},
        {"laboratory ID", "H|\\^&\r\nP|1|PRAC|LAB4|\r\nL|1|N\r\n", u"LAB4.astm"_s},
        // Three characters are short, whichever field they come from.
        {"short laboratory ID", "H|\\^&\r\nP|1|PRAC|LAB|\r\nL|1|N\r\n", u"LAB_"_s + kStamp + u".astm"_s},
        {"practice ID", "H|\\^&\r\nP|1|PRAC\r\nL|1|N\r\n", u"PRAC.astm"_s},
        {"no identifier in the patient record", "H|\\^&\r\nP|1\r\nO|1|SMP9\r\nL|1|N\r\n", kStamp + u".astm"_s},
        {"short framed patient ID replaced by the specimen",
         "1H|\\^&\r\n\n2P|1|AB\r\n\n3O|1|SMP01^A\r\n\n4L|1|N\r\n",
         u"SMP01^A.astm"_s},
        {"short framed patient ID alone", "1H|\\^&\r\n2P|1|AB\r\n3L|1|N\r\n", u"AB_"_s + kStamp + u".astm"_s},
        {"frame digit 1 is not looked at", "0H|\\^&\r\n1P|1|SMP01\r\n1O|1|SMP02\r\n2L|1|N\r\n", kStamp + u".astm"_s},
        {"characters a file name cannot hold", "H|\\^&\r\nO|1|AB/12:3\r\nL|1|N\r\n", u"AB-12-3.astm"_s},
        {"quotes dropped", "H|\\^&\r\nO|1|\"QSMP7\"\r\nL|1|N\r\n", u"QSMP7.astm"_s},
        // Placeholders of the log line's own format stay text.
        {"percent signs", "H|\\^&\r\nO|1|A%1B%2\r\nL|1|N\r\n", u"A%1B%2.astm"_s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QStringList lines = LinesOf(c.file);
        client.mainBuffer = lines;
        EXPECT_EQ(client.GetFileNameForResults(client.GetSampleIdFromResults()), Directory() + c.fileName);
        log.Take();
        client.ProcessResults();
        EXPECT_TRUE(client.mainBuffer.isEmpty());
        // The arg call binds to the last literal alone, before the parts are joined, so a name
        // such as A%1B%2 keeps its percent signs.
        EXPECT_EQ(
            log.Take(),
            (QStringList{u"*** Resultado SALVO: "_s + Directory() + c.fileName + u" (%1 linhas)"_s.arg(lines.size()),
                         u"---"_s}));
        EXPECT_EQ(ReadFile(Directory() + c.fileName), c.file);
        // Two rows expect the bare stamp as name; with the first file still there, the second
        // would get a suffix.
        QFile::remove(Directory() + c.fileName);
    }
    EXPECT_TRUE(Files().isEmpty()) << Files().join(u' ').toStdString();
}

TEST_F(TClientResultsTest, WritesLinesAsAssembledInWindows1252)
{
    client.mainBuffer = {u"1H|\\^&"_s, u"\n2P|1||SMP01||SILVA^JOSÉ"_s, u"  3L|1|N"_s};
    client.ProcessResults();
    EXPECT_EQ(ReadFile(Directory() + u"SMP01.astm"_s),
              QByteArray("1H|\\^&\r\n\n2P|1||SMP01||SILVA^JOS\xC9\r\n  3L|1|N\r\n"));
    EXPECT_EQ(log.Lines(), (QStringList{u"*** Resultado SALVO: %1SMP01.astm (3 linhas)"_s.arg(Directory()), u"---"_s}));
}

TEST_F(TClientResultsTest, TakesTheNextSuffix)
{
    for (const QString& name : {u"SMP01.astm"_s, u"SMP01-01.astm"_s}) {
        QFile file(Directory() + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const QStringList message = {u"H|\\^&"_s, u"P|1|||SMP01"_s, u"L|1|N"_s};
    client.mainBuffer = message;
    client.ProcessResults();
    // The hyphen sorts before the dot, which puts the suffixed names first.
    EXPECT_EQ(Files(), (QStringList{u"SMP01-01.astm"_s, u"SMP01-02.astm"_s, u"SMP01.astm"_s}));
    EXPECT_EQ(ReadFile(Directory() + u"SMP01-02.astm"_s), QByteArray("H|\\^&\r\nP|1|||SMP01\r\nL|1|N\r\n"));
}

TEST_F(TClientResultsTest, AnIdentifierOf400CharactersIsSavedUnderACutName)
{
    const QString id = u"Á"_s.repeated(400);
    // Two results for the sample, not one message sent twice.
    for (int i = 0; i < 2; ++i) {
        client.mainBuffer = {u"H|\\^&"_s, u"P|1|||"_s + id, u"C|1|I|"_s + QString::number(i), u"L|1|N"_s};
        client.ProcessResults();
        EXPECT_TRUE(client.mainBuffer.isEmpty());
    }
    const QStringList files = Files();
    ASSERT_EQ(files.size(), 2);
    for (const QString& file : files) {
        EXPECT_LE(file.toUtf8().size(), 255);
        EXPECT_TRUE(file.startsWith(u"ÁÁÁ"_s));
    }
    EXPECT_TRUE(files.contains(TResultFile::FileName(id, 1)));
}

TEST_F(TClientResultsTest, AnEmptyMainBufferIsReported)
{
    client.ProcessResults();
    EXPECT_EQ(log.Lines(), QStringList{u"[ProcessResults] Erro: mainBuffer vazio"_s});
    EXPECT_TRUE(Files().isEmpty());
}

TEST_F(TClientResultsTest, AFailedWriteNamesTheFileAndKeepsTheMessage)
{
    {
        QFile file(Directory() + u"afile"_s);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    // A plain file stands where a folder is needed, so the folder cannot be made and the write
    // fails.
    SetDirectory(Directory() + u"afile/results"_s);
    const QStringList message = {u"H|\\^&"_s, u"P|1|||SMP01"_s, u"L|1|N"_s};
    client.mainBuffer = message;
    try {
        client.ProcessResults();
        ADD_FAILURE() << "no error";
    } catch (const EResultFileError& e) {
        EXPECT_EQ(
            QString::fromUtf8(e.what()),
            u"TClient.ProcessResults() -> Erro: falha ao gravar o arquivo %1afile/results/SMP01.astm: Not a directory"_s
                .arg(Directory()));
    }
    EXPECT_EQ(client.mainBuffer, message);
    EXPECT_TRUE(log.Lines().isEmpty());
    EXPECT_EQ(Files(), QStringList{u"afile"_s});
}

TEST_F(TClientResultsTest, TheFolderIsCreatedOneLevelOnly)
{
    SetDirectory(Directory() + u"new"_s);
    EXPECT_EQ(client.GetFileNameForResults(u"SMP01"_s), Directory() + u"new/SMP01.astm"_s);
    EXPECT_TRUE(QDir(Directory() + u"new"_s).exists());

    SetDirectory(Directory() + u"a/b"_s);
    // The parent folder a is missing, so nothing is created.
    client.GetFileNameForResults(u"SMP01"_s);
    EXPECT_FALSE(QDir(Directory() + u"a"_s).exists());
}

TEST_F(TClientResultsTest, FolderSettingsJoinWithASlash)
{
    // An empty setting names the root folder; a relative one the current folder.
    SetDirectory(QString());
    // This asks for a name and saves no message, so no file is written to the root folder.
    EXPECT_EQ(client.GetFileNameForResults(u"NO-SUCH-SAMPLE-7f3a"_s), u"/NO-SUCH-SAMPLE-7f3a.astm"_s);

    const QString current = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(folder.path()));
    SetDirectory(u"relative"_s);
    client.mainBuffer = {u"H|\\^&"_s, u"P|1|||SMP01"_s, u"L|1|N"_s};
    client.ProcessResults();
    // The current folder belongs to the whole process, so it is put back before the checks.
    QDir::setCurrent(current);
    EXPECT_EQ(log.Lines().value(0), u"*** Resultado SALVO: relative/SMP01.astm (3 linhas)"_s);
    EXPECT_TRUE(QFile::exists(Directory() + u"relative/SMP01.astm"_s));
}

}  // namespace
