/*
 * Exercises the database layer against Firebird files opened through the embedded engine. The
 * suite builds one template database, and before each test the fixture copies it and points db at
 * that copy, with a log folder beside it. A typical test drives db through IsOK, Select or Exec,
 * then compares the returned dataset, the connection state and LastError with the lines written to
 * the log. Expected values are literals that depend on the rows TLisTestDatabase::Build puts in
 * and on the exact wording of the log, so a change to either shows up here in several tests at
 * once.
 */
#include <memory>
#include <vector>

#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTime>

#include <gtest/gtest.h>

#include "TLisTestDatabase.h"
#include "TMyDBTestSupport.h"
#include "db/EMyDBError.h"
#include "db/TDataSet.h"
#include "db/TFbClient.h"
#include "db/TMyCDS.h"
#include "db/TMyDB.h"
#include "db/TMyTransaction.h"

namespace {

const QString kLogName = QStringLiteral("myDB.txt");
// The filter on apa_pro_int matters to many tests: a fresh copy gives three rows, with codes 1, 2
// and 4. Setting apa_pro_int to 5 on code 3, as the Exec test does, raises the count to 4. The
// order is by description, so RecNo 1 is "Bioquímica BX-200".
const QString kAnalyzerList =
    QStringLiteral(" select   apa_cod, apa_dsc from   apa_aparelhos where   apa_pro_int = 5 order by   apa_dsc");

// The order query of host query processing for an analyzer with configured exams.
QString OrderQuery(const QString& pSampleId, const QString& pExamIds)
{
    // Both values go into the text as they are, so pExamIds can be a list: "10,50" becomes "in
    // (10,50)". The two-string arg() fills both markers in one pass. The inner join on cpf drops
    // orders whose client has no personal data, while the left joins keep orders without a doctor
    // or group and give NULL there. With distinct, several exams of one order and material
    // collapse into a single row.
    return QStringLiteral(
               " select distinct   ped.ped_cod,   ped.ped_dat,   ped.ped_urg,   cli.cli_cod,   cli.cli_nom,   "
               "cpf.cpf_dta_nas,   cpf.cpf_sex,   mat.mat_cod,   mat.mat_dsc,   med.med_nom,   grp.grp_dsc from   "
               "ped_pedidos ped   join cli_clientes cli on cli.cli_cod = ped.cli_cod   join cpf_clientepessoafisica "
               "cpf "
               "on cpf.cli_cod = cli.cli_cod   join exp_examespedidos exp on exp.ped_cod = ped.ped_cod   join "
               "mat_material mat on mat.mat_cod = exp.mat_cod   left join med_medicos med on med.med_cod = ped.med_cod "
               " "
               " join grp_grupos grp on grp.grp_cod = ped.grp_cod where   ped.ped_cod_vis = '%1' and   (exp.exp_tpo is "
               "null or exp.exp_tpo in (1, 2)) and exp.exa_cod in (%2)")
        .arg(pSampleId, pExamIds);
}

// The tests of the LIS's analyzer interface for one order and material.
QString AnalyzerTestsQuery(int pPedCod, int pMatCod, int pApaCod)
{
    // Chained arg() calls fill the lowest remaining marker each time, so the order of the calls
    // must match %1, %2, %3: order, material, analyzer. There is no order by, so callers must sort
    // before they compare the names.
    return QStringLiteral(
               " select distinct   are.are_nom_apa from   exp_examespedidos exp   join exa_exames exa on exa.exa_cod = "
               "exp.exa_cod   join mla_modelolaudo mla on mla.exa_cod = exp.exa_cod   join are_atributosresultado are "
               "on "
               "    are.exa_cod = mla.exa_cod and     are.mla_cod = mla.mla_cod where   exp.ped_cod = %1 and   "
               "exp.mat_cod = %2 and   exp.exp_sta = 2 and   (exp.exp_tpo is null or exp.exp_tpo in (1, 2)) and   "
               "(mla.apa_cod = %3 and mla.mla_tpo_itf = 'A') and   not (are.are_nom_apa is null) and (are.are_nom_apa "
               "<> '') ")
        .arg(pPedCod)
        .arg(pMatCod)
        .arg(pApaCod);
}

// Walks the whole dataset through its own cursor, which is why the parameter is not const. A NULL
// value comes out as an empty string, as AsString gives it.
QStringList Column(TDataSet& pDataSet, const QString& pName)
{
    QStringList values;
    pDataSet.First();
    while (!pDataSet.Eof()) {
        values.append(pDataSet.FieldByName(pName).AsString());
        pDataSet.Next();
    }
    // Callers rely on this rewind: one test expects RecNo 1 after the call, and another calls
    // Next() straight afterwards to reach the second row.
    pDataSet.First();
    return values;
}

// Every test works on its own copy of the LIS database, built once per run.
class TMyDBTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Held by pointer so that TearDownTestSuite decides when the folder goes away, instead of
        // the end of the program.
        suiteDir = new QTemporaryDir();
        ASSERT_TRUE(suiteDir->isValid());
        templatePath = suiteDir->filePath(QStringLiteral("lis-template.fdb"));
        QString error;
        {
            // The inner block ends the builder's life, and with it its connection, before any test
            // copies the template. A copy taken while the engine still had the file open could be
            // incomplete.
            TMyDB builder(TLisTestDatabase::EmbeddedInfo(templatePath), kLogName, suiteDir->path());
            templateBuilt = TLisTestDatabase::Build(builder, error);
        }
        ASSERT_TRUE(templateBuilt) << error.toStdString();
    }

    static void TearDownTestSuite()
    {
        // Deleting the QTemporaryDir also removes the template from disk. The tests' own copies
        // live in their own folders and are not touched.
        delete suiteDir;
        suiteDir = nullptr;
    }

    void SetUp() override
    {
        // A fatal assertion in SetUpTestSuite ends only that function, so the result is kept in
        // templateBuilt and checked again here. Without it a failed build would show up as a
        // confusing copy error in each test.
        ASSERT_TRUE(templateBuilt);
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath(QStringLiteral("lis.fdb"));
        ASSERT_TRUE(QFile::copy(templatePath, path));
        logFolder = dir.filePath(QStringLiteral("logs"));
        // The folder must exist before anything is logged, because the layer does not create it:
        // AMissingLogFolderDoesNotStopTheWork shows that the lines are then simply lost, and the
        // tests that look for log lines would fail.
        ASSERT_TRUE(QDir().mkpath(logFolder));
        db = std::make_unique<TMyDB>(TLisTestDatabase::EmbeddedInfo(path), kLogName, logFolder);
    }

    // Returns a snapshot. Tests that log more afterwards must call it again to see the new lines.
    QStringList LogLines() const { return ReadLogLines(logFolder + u'/' + kLogName); }

    // A second copy of the database, told apart by one extra analyzer.
    QString SecondCopy()
    {
        const QString second = dir.filePath(QStringLiteral("lis-2.fdb"));
        // EXPECT and not ASSERT, because ASSERT returns without a value and so works only in
        // functions that return void.
        EXPECT_TRUE(QFile::copy(templatePath, second));
        TMyDB other(TLisTestDatabase::EmbeddedInfo(second), kLogName, logFolder);
        // The row has apa_pro_int 5, so it passes the filter of kAnalyzerList. Finding "Segunda
        // cópia" in that list therefore tells which of the two files a connection really reads.
        // The local TMyDB is gone when the path is returned, so the caller opens a file that
        // nobody else holds.
        EXPECT_TRUE(other.Exec(
            QStringLiteral("insert into apa_aparelhos (apa_cod, apa_dsc, apa_pro_int) values (9, 'Segunda cópia', 5)"),
            false));
        return second;
    }

    // Static, because the suite hooks run without a fixture object, and each test gets a new
    // object that must still find the same template.
    static QTemporaryDir* suiteDir;
    static QString templatePath;
    static bool templateBuilt;

    // Declared before db on purpose. Members are destroyed in reverse order, so db closes its
    // connection first and the folder with the database file is removed after that.
    QTemporaryDir dir;
    QString path;
    QString logFolder;
    std::unique_ptr<TMyDB> db;
};

QTemporaryDir* TMyDBTest::suiteDir = nullptr;
QString TMyDBTest::templatePath;
bool TMyDBTest::templateBuilt = false;

TEST(TMyDBConnectionString, EmptyHostMeansTheFileItself)
{
    struct TCase
    {
        const char* server;
        const char* expected;
    };
    // The server is "host/port". When the host part is empty or blank, the port is dropped too and
    // only the path remains: " /3050" gives "/data/LAB.FDB". Otherwise the whole server text is
    // kept, with or without a port, followed by a colon and the path: "servidor" gives
    // "servidor:/data/LAB.FDB".
    const TCase cases[] = {
        {"", "/data/LAB.FDB"},
        {"/3050", "/data/LAB.FDB"},
        {"/", "/data/LAB.FDB"},
        {" /3050", "/data/LAB.FDB"},
        {"localhost/3050", "localhost/3050:/data/LAB.FDB"},
        {"127.0.0.1/3051", "127.0.0.1/3051:/data/LAB.FDB"},
        {"servidor", "servidor:/data/LAB.FDB"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.server);
        const TMyDBInfo info{QString::fromUtf8(c.server), QStringLiteral("/data/LAB.FDB"), QString(), QString()};
        EXPECT_EQ(TMyDB::ConnectionString(info), QString::fromUtf8(c.expected));
    }
}

TEST_F(TMyDBTest, EmptyHostOpensTheFileThroughTheEmbeddedEngine)
{
    for (const QString& server : {QString(), QStringLiteral("/3050"), QStringLiteral("/")}) {
        SCOPED_TRACE(server.toStdString());
        // IsOK leaves an open connection alone, so without this call the second and third servers
        // would pass on the connection of the first. In the first round nothing is open yet, and
        // the empty log at the end shows that disconnecting then is not reported as an error.
        db->Disconnect();
        db->SetDBInfo(TMyDBInfo{server, path, QStringLiteral("SYSDBA"), QString()});
        EXPECT_TRUE(db->IsOK(false)) << db->LastError().toStdString();
        EXPECT_TRUE(db->Connected());
    }
    EXPECT_TRUE(LogLines().isEmpty());
}

TEST_F(TMyDBTest, QueryAfterDisconnectReconnectsWithTheLastSettings)
{
    const QString second = SecondCopy();
    ASSERT_TRUE(db->IsOK(false));
    db->Disconnect();
    EXPECT_FALSE(db->Connected());
    // Changing the settings does not connect by itself. The Select below finds no connection,
    // opens one with the settings of this moment, and so must see the row that exists only in the
    // second copy.
    db->SetDBInfo(TLisTestDatabase::EmbeddedInfo(second));

    const std::unique_ptr<TDataSet> rows = db->Select(kAnalyzerList, true);
    ASSERT_TRUE(rows);
    EXPECT_TRUE(db->Connected());
    EXPECT_TRUE(Column(*rows, QStringLiteral("apa_dsc")).contains(QStringLiteral("Segunda cópia")));
}

TEST_F(TMyDBTest, IsOKOnAnOpenConnectionDoesNotReconnect)
{
    ASSERT_TRUE(db->IsOK(false));
    const QString second = SecondCopy();
    // The counterpart of the test above: here the connection is still open, so the new settings
    // wait. Both IsOK and Select go on with the first file, and the extra analyzer must be missing
    // from the list. Code that wants to switch databases has to call Disconnect first.
    db->SetDBInfo(TLisTestDatabase::EmbeddedInfo(second));
    EXPECT_TRUE(db->IsOK(false));

    const std::unique_ptr<TDataSet> rows = db->Select(kAnalyzerList, true);
    ASSERT_TRUE(rows);
    EXPECT_FALSE(Column(*rows, QStringLiteral("apa_dsc")).contains(QStringLiteral("Segunda cópia")));
}

TEST_F(TMyDBTest, FailedThenSuccessfulIsOKLeavesOneLogLineAndTheOldReason)
{
    db->SetDBInfo(TLisTestDatabase::EmbeddedInfo(dir.filePath(QStringLiteral("nao-existe.fdb"))));
    EXPECT_FALSE(db->IsOK(false));
    const QString reason = db->LastError();
    EXPECT_FALSE(reason.isEmpty());
    EXPECT_FALSE(db->Connected());

    db->SetDBInfo(TLisTestDatabase::EmbeddedInfo(path));
    EXPECT_TRUE(db->IsOK(false));
    // A success does not clear LastError. Whether a call worked must be read from its return
    // value, since the text may belong to an earlier failure.
    EXPECT_EQ(db->LastError(), reason);

    const QStringList lines = LogLines();
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(CountStartingWith(lines, QStringLiteral("TMyDB.IsOK() -> Erro: ")), 1);
    // Only the first line of the reason is compared, because the engine's message can span several
    // lines and the log is read back line by line. The prefix goes on that first line alone.
    EXPECT_EQ(lines.first(), QStringLiteral("TMyDB.IsOK() -> Erro: ") + reason.split(u'\n').first());
}

TEST_F(TMyDBTest, SyntaxErrorGivesNoDatasetAndLogsTheSql)
{
    // Both values are needed: a failed query must still honour keepConnected, so the connection
    // stays open in the first round and is closed in the second. The IsOK at the start of each
    // round makes sure there is a connection to keep or close.
    for (const bool keepConnected : {true, false}) {
        SCOPED_TRACE(keepConnected);
        ASSERT_TRUE(db->IsOK(false));
        const QString sql = QStringLiteral("selec apa_cod from apa_aparelhos");
        EXPECT_FALSE(db->Select(sql, keepConnected));
        EXPECT_EQ(db->Connected(), keepConnected);

        const QStringList lines = LogLines();
        // indexOf gives the topmost match, and from the second round on the log holds two entries
        // for the same statement. The count after the loop is what proves that each round logged
        // its own error.
        const qsizetype at = lines.indexOf(QStringLiteral("SQL: ") + sql);
        // Catches two failures at once: -1 when the statement was not logged, and 0 when no error
        // text stands above it.
        ASSERT_GT(at, 0);
        // The error text may span several lines between the two.
        qsizetype first = at - 1;
        while (first > 0 && !lines.at(first).startsWith(QStringLiteral("TMyTransaction.Select() -> Erro:"))) {
            --first;
        }
        EXPECT_TRUE(lines.at(first).startsWith(QStringLiteral("TMyTransaction.Select() -> Erro:")));
        // Statement errors have no space after "Erro:", while the lines of IsOK and of the row
        // copy do. The two formats are pinned separately, so they must not be unified without
        // changing the tests.
        EXPECT_FALSE(lines.at(first).startsWith(QStringLiteral("TMyTransaction.Select() -> Erro: ")));
    }
    EXPECT_EQ(CountStartingWith(LogLines(), QStringLiteral("TMyTransaction.Select() -> Erro:")), 2);
}

TEST_F(TMyDBTest, ErrorTextsQuoteAccentedValuesAndFileNamesReadably)
{
    // Values from a statement come back in the connection's character set
    // (WIN1252), file names in the system's (UTF-8).
    struct TCase
    {
        const char* name;
        QString sql;
        QString expected;
    };
    // Each text checks one way of decoding. The letter ã, for instance, is the single byte E3 in
    // WIN1252 but the two bytes C3 A3 in UTF-8, so reading a message in the wrong one garbles it.
    // The last case expects the offending character on the final line of the message, directly
    // above the "SQL: " line.
    const TCase cases[] = {
        {"value that does not convert",
         QStringLiteral("select cast('Ação' as integer) as n from rdb$database"),
         QStringLiteral("conversion error from string \"Ação\"")},
        {"unknown table", QStringLiteral("select * from \"Relação €\""), QStringLiteral("\n-Relação €\n")},
        {"character outside a token",
         QStringLiteral("select coração from rdb$database"),
         QStringLiteral("\n-ç\nSQL: select coração")},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(db->Select(c.sql, true));
        // Joined into one text because two of the expected strings contain line breaks. The log
        // grows from case to case, which does no harm as each expected string is different.
        const QString log = LogLines().join(u'\n');
        EXPECT_TRUE(log.contains(c.expected)) << log.toStdString();
    }

    // The second half covers the file name side. Path and quotes must come through unchanged both
    // in LastError and in the log.
    const QString missing = dir.filePath(QStringLiteral("Laboratório Ausente.fdb"));
    TMyDB other(TLisTestDatabase::EmbeddedInfo(missing), kLogName, logFolder);
    EXPECT_FALSE(other.IsOK(false));
    EXPECT_TRUE(other.LastError().contains(u'"' + missing + u'"')) << other.LastError().toStdString();
    EXPECT_TRUE(LogLines().join(u'\n').contains(u'"' + missing + u'"'));
}

TEST_F(TMyDBTest, ZeroRowsGiveAnEmptyDatasetWithTheFields)
{
    const std::unique_ptr<TDataSet> rows =
        db->Select(QStringLiteral("select apa_cod, apa_dsc, apa_pro_int from apa_aparelhos where 1 = 0"), true);
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->Active());
    EXPECT_TRUE(rows->IsEmpty());
    EXPECT_TRUE(rows->Eof());
    // Each definition holds name, type, size and a flag. The names are upper case because Firebird
    // stores unquoted identifiers that way. The size is in characters for text and 0 for the
    // numeric columns. The flag is false for apa_pro_int, the column that another test sets to
    // NULL.
    const QList<TFieldDef> expected = {
        {QStringLiteral("APA_COD"), ftInteger, 0, true},
        {QStringLiteral("APA_DSC"), ftString, 70, true},
        {QStringLiteral("APA_PRO_INT"), ftSmallint, 0, false},
    };
    EXPECT_EQ(rows->FieldDefs(), expected);
    // With no row to read, the field still answers with 0 instead of failing, and it is found
    // although the name is written in lower case.
    EXPECT_EQ(rows->FieldByName(u"apa_cod").AsInteger(), 0);
    EXPECT_TRUE(LogLines().isEmpty());
}

TEST_F(TMyDBTest, SelectWithoutKeepConnectedClosesTheConnection)
{
    const std::unique_ptr<TDataSet> rows = db->Select(kAnalyzerList, false);
    ASSERT_TRUE(rows);
    EXPECT_FALSE(db->Connected());
    // The dataset is detached: it stays readable.
    EXPECT_EQ(Column(*rows, QStringLiteral("APA_DSC")),
              QStringList({QStringLiteral("Bioquímica BX-200"),
                           QStringLiteral("Hematologia HX-5 Diff"),
                           QStringLiteral("Imunoensaio IM-40 (sala 2)")}));
    // RecNo counts from 1. Column has walked to the end and back, so this also shows that the
    // cursor works without a connection.
    EXPECT_EQ(rows->RecNo(), 1);
}

TEST_F(TMyDBTest, RowsThatDoNotFitTheCallersFieldsAreLeftOutAndLogged)
{
    struct TCase
    {
        const char* name;
        QString sql;
        QList<TFieldDef> fields;
        QStringList keptCodes;
        int loggedRows;
    };
    // Codes 1 to 5 exist in the seed. In the first case "Hematologia HX-5 Diff" (code 2) has 21
    // characters and "Imunoensaio IM-40 (sala 2)" (code 4) has 26, both over the limit of 20, so
    // two rows go. In the second, 40000 is above the 32767 a smallint can hold. In the third, 'x'
    // is no date, while the other codes give texts such as '2026-01-01'. A row that does not fit
    // is dropped whole, never shortened, and the rest are still copied.
    const TCase cases[] = {
        {"text longer than the field",
         QStringLiteral("select apa_cod, apa_dsc from apa_aparelhos order by apa_cod"),
         {{QStringLiteral("apa_cod"), ftInteger, 0, false}, {QStringLiteral("apa_dsc"), ftString, 20, false}},
         {QStringLiteral("1"), QStringLiteral("3"), QStringLiteral("5")},
         2},
        {"number outside the field's type",
         QStringLiteral("select apa_cod, case when apa_cod = 2 then 40000 else apa_cod end as num from apa_aparelhos "
                        "order by apa_cod"),
         {{QStringLiteral("apa_cod"), ftInteger, 0, false}, {QStringLiteral("num"), ftSmallint, 0, false}},
         {QStringLiteral("1"), QStringLiteral("3"), QStringLiteral("4"), QStringLiteral("5")},
         1},
        {"text that does not convert",
         QStringLiteral("select apa_cod, case when apa_cod = 4 then 'x' else '2026-01-0' || apa_cod end as dia from "
                        "apa_aparelhos order by apa_cod"),
         {{QStringLiteral("apa_cod"), ftInteger, 0, false}, {QStringLiteral("dia"), ftDate, 0, false}},
         {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"), QStringLiteral("5")},
         1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The log is not cleared between cases, so the count so far is added to the rows expected
        // from this one: the totals run 2, 3, 4.
        const int before = CountStartingWith(LogLines(), QStringLiteral("TMyTransaction.Select() :: "));
        TDataSet cds;
        cds.SetFieldDefs(c.fields);
        db->Select(c.sql, cds, true);
        EXPECT_EQ(Column(cds, QStringLiteral("apa_cod")), c.keptCodes);
        EXPECT_EQ(cds.ChangeCount(), 0);
        const QStringList lines = LogLines();
        EXPECT_EQ(CountStartingWith(lines, QStringLiteral("TMyTransaction.Select() :: \"Copiar dados\" -> Erro: ")),
                  before + c.loggedRows);
        // Index 1 must hold the statement of the current case although older entries are still in
        // the log, so this relies on the newest entry standing at the top and on its error taking
        // a single line.
        EXPECT_EQ(lines.at(1), QStringLiteral("SQL: ") + c.sql);
    }
}

TEST_F(TMyDBTest, FillingAnOpenDatasetReplacesItsRowsWithoutPendingChanges)
{
    TDataSet cds;
    db->Select(kAnalyzerList, cds, true);
    ASSERT_EQ(cds.RecordCount(), 3);
    EXPECT_EQ(cds.ChangeCount(), 0);

    cds.Append();
    cds.SetFieldValue(0, 99);
    cds.SetFieldValue(1, QStringLiteral("Aparelho local"));
    cds.Post();
    // Moves the cursor away from the first row, so that RecNo 1 after the second fill proves that
    // filling rewinds.
    cds.Last();
    ASSERT_EQ(cds.ChangeCount(), 1);

    // The dataset is open and has an unposted-to-database row 99. Filling replaces everything, so
    // that row, its pending change and the cursor position must all be gone: 3 rows, 0 changes,
    // record 1.
    db->Select(kAnalyzerList, cds, true);
    EXPECT_EQ(cds.RecordCount(), 3);
    EXPECT_EQ(cds.ChangeCount(), 0);
    EXPECT_EQ(cds.RecNo(), 1);
    EXPECT_EQ(cds.FieldByName(u"APA_DSC").AsString(), QStringLiteral("Bioquímica BX-200"));
    EXPECT_EQ(cds.FieldByName(u"apa_cod").AsInteger(), 1);
    EXPECT_EQ(cds.UpdateStatus(), TDataSet::usUnmodified);
}

TEST_F(TMyDBTest, AClosedDatasetWithDefinitionsKeepsThem)
{
    // Columns are matched by name, not by position: apa_dsc is the first field here but the second
    // column of the query. apa_local has no column and stays NULL, and the query's apa_cod has no
    // field and is ignored.
    const QList<TFieldDef> fields = {
        {QStringLiteral("apa_dsc"), ftString, 70, false},
        {QStringLiteral("apa_local"), ftInteger, 0, false},
    };
    TDataSet cds;
    cds.SetFieldDefs(fields);
    db->Select(kAnalyzerList, cds, true);
    EXPECT_EQ(cds.FieldDefs(), fields);
    ASSERT_EQ(cds.RecordCount(), 3);
    EXPECT_EQ(cds.FieldByName(u"apa_dsc").AsString(), QStringLiteral("Bioquímica BX-200"));
    EXPECT_TRUE(cds.FieldByName(u"apa_local").IsNull());
    EXPECT_EQ(cds.FindField(u"apa_cod"), -1);
}

TEST_F(TMyDBTest, IsOKWithCreationMakesAWin1252Database)
{
    // A quote in the path, the user and the password must reach the engine doubled.
    const QString newPath = dir.filePath(QStringLiteral("nova d'agua.fdb"));
    const TMyDBInfo info{QString(), newPath, QStringLiteral("O'BRIEN"), QStringLiteral("pa'ss")};
    TMyDB fresh(info, kLogName, logFolder);
    // Without the creation flag a missing file is an error and must leave nothing on disk. The
    // reason is kept to show below that creating the database later does not clear it.
    EXPECT_FALSE(fresh.IsOK(false));
    EXPECT_FALSE(QFile::exists(newPath));
    const QString notFound = fresh.LastError();

    EXPECT_TRUE(fresh.IsOK(true)) << fresh.LastError().toStdString();
    EXPECT_TRUE(QFile::exists(newPath));
    EXPECT_EQ(fresh.LastError(), notFound);

    // Both system tables have exactly one row, so the cross join gives one row with all the
    // properties of the new database.
    const std::unique_ptr<TDataSet> rows = fresh.Select(
        QStringLiteral("select d.rdb$character_set_name as charset, m.mon$page_size as page_size, m.mon$sql_dialect "
                       "as dialect, m.mon$owner as owner from rdb$database d cross join mon$database m"),
        true);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->FieldByName(u"charset").AsString(), QStringLiteral("WIN1252"));
    EXPECT_EQ(rows->FieldByName(u"page_size").AsInteger(), 16384);
    EXPECT_EQ(rows->FieldByName(u"dialect").AsInteger(), 3);
    // One quote, as in the settings: doubling it is only for the SQL text and must not end up in
    // the stored name.
    EXPECT_EQ(rows->FieldByName(u"owner").AsString(), QStringLiteral("O'BRIEN"));

    // The default collation belongs to the character set inside this database, so it has to be
    // asked for separately from the character set's name.
    const std::unique_ptr<TDataSet> collation =
        fresh.Select(QStringLiteral("select rdb$default_collate_name as name from rdb$character_sets where "
                                    "rdb$character_set_name = 'WIN1252'"),
                     true);
    ASSERT_TRUE(collation);
    EXPECT_EQ(collation->FieldByName(u"name").AsString(), QStringLiteral("WIN_PTBR"));
}

// Also run under the C locale, whose character set is ASCII (tests/db/CMakeLists.txt).
TEST_F(TMyDBTest, AccentedPathsAreCreatedAndOpenedInAnyLocale)
{
    const QString newPath = dir.filePath(QStringLiteral("Laboratório Ação.fdb"));
    TMyDB fresh(TLisTestDatabase::EmbeddedInfo(newPath), kLogName, logFolder);
    EXPECT_TRUE(fresh.IsOK(true)) << fresh.LastError().toStdString();
    // The name on disk is the UTF-8 one that every other part of the program uses.
    EXPECT_EQ(QDir(dir.path()).entryList({QStringLiteral("Lab*")}),
              QStringList({QStringLiteral("Laboratório Ação.fdb")}));
    // The table serves as a mark. After the disconnect only the same file can contain it, so the
    // Select below fails if the second connection resolves the accented path to another name. An
    // empty table still gives a dataset, not a null pointer.
    EXPECT_TRUE(fresh.Exec(QStringLiteral("create table tst_nomes (nome varchar(20))"), false));
    fresh.Disconnect();
    EXPECT_TRUE(fresh.IsOK(false)) << fresh.LastError().toStdString();
    EXPECT_TRUE(fresh.Select(QStringLiteral("select nome from tst_nomes"), false));

    // The other direction: Qt writes the file name here and the engine has to find it. Both
    // objects log to the same file, so the empty log at the end covers the two halves.
    const QString copy = dir.filePath(QStringLiteral("Cópia ñ €.fdb"));
    ASSERT_TRUE(QFile::copy(path, copy));
    db->SetDBInfo(TLisTestDatabase::EmbeddedInfo(copy));
    const std::unique_ptr<TDataSet> rows = db->Select(kAnalyzerList, false);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->RecordCount(), 3);
    EXPECT_TRUE(LogLines().isEmpty()) << LogLines().join(u'\n').toStdString();
}

TEST_F(TMyDBTest, CreationIsRefusedForAMissingFolder)
{
    // The creation flag makes a database file but no folders above it, so the call must fail with
    // a reason and leave no file.
    const QString newPath = dir.filePath(QStringLiteral("sem-pasta/lis.fdb"));
    TMyDB fresh(TLisTestDatabase::EmbeddedInfo(newPath), kLogName, logFolder);
    EXPECT_FALSE(fresh.IsOK(true));
    EXPECT_FALSE(fresh.LastError().isEmpty());
    EXPECT_FALSE(QFile::exists(newPath));
}

TEST_F(TMyDBTest, TypedReadsOfEveryColumnType)
{
    ASSERT_TRUE(db->Exec(QStringLiteral("create table tst_tipos (id integer not null, c_small smallint, c_int "
                                        "integer, c_big bigint, c_num numeric(15,2), c_dbl double precision, c_chr "
                                        "char(10), c_vch varchar(30), c_dat date, c_tim time, c_tsp timestamp, c_blb "
                                        "blob sub_type text)"),
                         false));
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it comes back intact only if it
    // never passes through one. 'ÃO' is shorter than its char(10) column and tests that the
    // padding is not returned. The fractions of a second test that they survive in date values.
    ASSERT_TRUE(db->Exec(QStringLiteral("insert into tst_tipos values (1, -7, 123456, 9007199254740993, 1234.56, "
                                        "2.5, 'ÃO', 'Ação € ok', '2026-03-10', '08:15:30.250', "
                                        "'2026-03-10 08:15:30.250', 'Observação longa € çãõ')"),
                         false));
    ASSERT_TRUE(db->Exec(QStringLiteral("insert into tst_tipos (id) values (2)"), false));

    const std::unique_ptr<TDataSet> rows = db->Select(QStringLiteral("select * from tst_tipos order by id"), true);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->RecordCount(), 2);

    struct TCase
    {
        const char16_t* field;
        TFieldType type;
        qint64 asInteger;
        QString asString;
        QDateTime asDateTime;
    };
    // Day 0 of numeric dates: a number read as a date counts days from here. UTC is used so that
    // addDays and addSecs are not bent by clock changes.
    const QDateTime zero(QDate(1899, 12, 30), QTime(0, 0), Qt::UTC);
    // An asInteger of -1 and an invalid asDateTime mean "not checked", so a real -1 cannot be
    // tested this way. Numbers round to the nearest integer, with 2.5 going up to 3 and 1234.56 to
    // 1235. As a date, 1234.56 is 1234 days plus 0.56 * 86400 = 48384 seconds. AsString leaves out
    // the milliseconds that AsDateTime keeps.
    const TCase filled[] = {
        {u"c_small", ftSmallint, -7, QStringLiteral("-7"), zero.addDays(-7)},
        {u"c_int", ftInteger, 123456, QStringLiteral("123456"), zero.addDays(123456)},
        {u"c_big", ftLargeint, 9007199254740993LL, QStringLiteral("9007199254740993"), QDateTime()},
        {u"c_num", ftBCD, 1235, QStringLiteral("1234.56"), zero.addSecs(1234 * 86400 + 48384)},
        {u"c_dbl", ftFloat, 3, QStringLiteral("2.5"), zero.addDays(2).addSecs(43200)},
        {u"c_chr", ftString, -1, QStringLiteral("ÃO"), QDateTime()},
        {u"c_vch", ftString, -1, QStringLiteral("Ação € ok"), QDateTime()},
        {u"c_dat", ftDate, -1, QStringLiteral("10/03/2026"), QDateTime(QDate(2026, 3, 10), QTime(0, 0), Qt::UTC)},
        {u"c_tim",
         ftTime,
         -1,
         QStringLiteral("08:15:30"),
         QDateTime(QDate(1899, 12, 30), QTime(8, 15, 30, 250), Qt::UTC)},
        {u"c_tsp",
         ftDateTime,
         -1,
         QStringLiteral("10/03/2026 08:15:30"),
         QDateTime(QDate(2026, 3, 10), QTime(8, 15, 30, 250), Qt::UTC)},
        {u"c_blb", ftMemo, -1, QStringLiteral("Observação longa € çãõ"), QDateTime()},
    };
    rows->First();
    for (const TCase& c : filled) {
        const QString name = QString::fromUtf16(c.field);
        SCOPED_TRACE(name.toStdString());
        const TField field = rows->FieldByName(name);
        EXPECT_EQ(field.DataType(), c.type);
        EXPECT_FALSE(field.IsNull());
        EXPECT_EQ(field.AsString(), c.asString);
        if (c.asInteger != -1) {
            EXPECT_EQ(field.AsLargeInt(), c.asInteger);
        }
        if (c.asDateTime.isValid()) {
            // Date and time are compared apart because QDateTime equality compares points in time,
            // which would bring in the time zone of the value.
            EXPECT_EQ(field.AsDateTime().date(), c.asDateTime.date());
            EXPECT_EQ(field.AsDateTime().time(), c.asDateTime.time());
        }
    }
    // The declared width stays 10 even though the text read above has only two characters.
    EXPECT_EQ(rows->FieldByName(u"C_CHR").Size(), 10);
    EXPECT_EQ(rows->FieldByName(u"c_num").AsFloat(), 1234.56);

    // The second row has only its id, so this pass uses just the names from the table above. NULL
    // reads as 0, as empty text and as day 0, so only IsNull tells it from a stored zero.
    rows->Next();
    ASSERT_FALSE(rows->Eof());
    for (const TCase& c : filled) {
        const QString name = QString::fromUtf16(c.field);
        SCOPED_TRACE(name.toStdString());
        const TField field = rows->FieldByName(name);
        EXPECT_TRUE(field.IsNull());
        EXPECT_EQ(field.AsInteger(), 0);
        EXPECT_EQ(field.AsString(), QString());
        EXPECT_EQ(field.AsDateTime().date(), zero.date());
        EXPECT_EQ(field.AsDateTime().time(), zero.time());
    }
}

// Also run in America/Sao_Paulo (tests/db/CMakeLists.txt): Brazil moved its
// clocks from 00:00 to 01:00 on 2018-11-04, and the zone's offset before 1914
// was not a whole number of minutes.
TEST_F(TMyDBTest, DatesReadAsStoredInAZoneWithOffsetChangesAndGaps)
{
    ASSERT_TRUE(db->Exec(QStringLiteral("create table tst_datas (id integer not null, c_dat date, c_tsp timestamp, "
                                        "c_dia double precision)"),
                         false));
    ASSERT_TRUE(db->Exec(
        QStringLiteral("insert into tst_datas values (1, '2026-03-10', '2018-11-04 00:30:00', 46091.0)"), false));
    ASSERT_TRUE(db->Exec(
        QStringLiteral("insert into tst_datas values (2, '2018-11-04', '2018-11-03 23:59:59', 43408.5)"), false));
    ASSERT_TRUE(
        db->Exec(QStringLiteral("insert into tst_datas values (3, '1899-12-30', '2018-11-04 01:00:00', 0)"), false));
    struct TCase
    {
        const char16_t* field;
        QDate date;
        QTime time;
        double days;
        QString text;
    };
    // The numbers count days from 1899-12-30, so 43408 is 2018-11-04. Half an hour is 30 / 1440 =
    // 0.0208333 of a day, and 23:59:59 lies 1 / 86400 below the next whole number. 00:30 on that
    // day does not exist in the São Paulo zone, so a value taken through local time would move.
    // The third row starts at day 0, which falls before 1914.
    const std::vector<std::vector<TCase>> rowsExpected = {
        {
            {u"c_dat", QDate(2026, 3, 10), QTime(0, 0), 46091.0, QStringLiteral("10/03/2026")},
            {u"c_tsp", QDate(2018, 11, 4), QTime(0, 30), 43408.020833333336, QStringLiteral("04/11/2018 00:30:00")},
            {u"c_dia", QDate(2026, 3, 10), QTime(0, 0), 46091.0, QStringLiteral("46091")},
        },
        {
            {u"c_dat", QDate(2018, 11, 4), QTime(0, 0), 43408.0, QStringLiteral("04/11/2018")},
            {u"c_tsp", QDate(2018, 11, 3), QTime(23, 59, 59), 43407.99998842592, QStringLiteral("03/11/2018 23:59:59")},
            {u"c_dia", QDate(2018, 11, 4), QTime(12, 0), 43408.5, QStringLiteral("43408.5")},
        },
        {
            {u"c_dat", QDate(1899, 12, 30), QTime(0, 0), 0.0, QStringLiteral("30/12/1899")},
            {u"c_tsp", QDate(2018, 11, 4), QTime(1, 0), 43408.041666666664, QStringLiteral("04/11/2018 01:00:00")},
            {u"c_dia", QDate(1899, 12, 30), QTime(0, 0), 0.0, QStringLiteral("0")},
        },
    };
    // A new dataset with the query's fields, and a caller's dataset that takes
    // every column as a date and time.
    const std::unique_ptr<TDataSet> rows = db->Select(QStringLiteral("select * from tst_datas order by id"), true);
    ASSERT_TRUE(rows);
    TDataSet asDateTimes;
    // Naming the fields before the fill forces a conversion for c_dat and c_dia, so the path that
    // copies into other types is tested as well as the direct read.
    asDateTimes.SetFieldDefs({
        {QStringLiteral("c_dat"), ftDateTime, 0, false},
        {QStringLiteral("c_tsp"), ftDateTime, 0, false},
        {QStringLiteral("c_dia"), ftDateTime, 0, false},
    });
    db->Select(QStringLiteral("select * from tst_datas order by id"), asDateTimes, true);
    ASSERT_EQ(rows->RecordCount(), 3);
    ASSERT_EQ(asDateTimes.RecordCount(), 3);
    // A row that failed to convert would be left out and logged, so this belongs with the two
    // counts above.
    EXPECT_TRUE(LogLines().isEmpty());
    for (const std::vector<TCase>& expected : rowsExpected) {
        SCOPED_TRACE(rows->RecNo());
        for (const TCase& c : expected) {
            const QString name = QString::fromUtf16(c.field);
            SCOPED_TRACE(name.toStdString());
            const TField field = rows->FieldByName(name);
            EXPECT_EQ(field.AsDateTime().date(), c.date);
            EXPECT_EQ(field.AsDateTime().time(), c.time);
            // Exact equality on purpose: the day number must be the very double written in the
            // table, not one close to it.
            EXPECT_EQ(field.AsFloat(), c.days);
            EXPECT_EQ(field.AsString(), c.text);
            const TField copied = asDateTimes.FieldByName(name);
            EXPECT_EQ(copied.AsDateTime().date(), c.date);
            EXPECT_EQ(copied.AsDateTime().time(), c.time);
            EXPECT_EQ(copied.AsFloat(), c.days);
        }
        // The two datasets must advance together, since both are compared with the same expected
        // row.
        rows->Next();
        asDateTimes.Next();
    }
}

TEST_F(TMyDBTest, ScaledNumbersReadAsTheNearestDouble)
{
    // Each value is one whose stored integer times a negative power of ten
    // lands on the next double instead.
    struct TCase
    {
        const char* type;
        const char* literal;
        double expected;
    };
    // 0.3 in a numeric(4,1) is stored as 3 with one decimal place. Multiplying 3 by 0.1 gives
    // 0.30000000000000004, while 3 / 10 gives 0.3. The last value is stored as 123456789012345678,
    // which is above 2^53, so even turning that integer into a double already rounds.
    const TCase cases[] = {
        {"numeric(4,1)", "0.3", 0.3},
        {"numeric(4,1)", "-0.3", -0.3},
        {"numeric(4,1)", "0.7", 0.7},
        {"numeric(9,2)", "0.35", 0.35},
        {"numeric(9,2)", "-0.35", -0.35},
        {"decimal(9,2)", "0.69", 0.69},
        {"numeric(18,3)", "0.009", 0.009},
        {"numeric(18,4)", "0.0003", 0.0003},
        {"numeric(18,4)", "12345678901234.5678", 12345678901234.5678},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.literal);
        const std::unique_ptr<TDataSet> rows =
            db->Select(QStringLiteral("select cast(%1 as %2) as v from rdb$database")
                           .arg(QString::fromUtf8(c.literal), QString::fromUtf8(c.type)),
                       true);
        ASSERT_TRUE(rows);
        EXPECT_EQ(rows->FieldByName(u"v").DataType(), ftBCD);
        // EXPECT_EQ and not a tolerance: an error in the last bit is just what this test looks
        // for.
        EXPECT_EQ(rows->FieldByName(u"v").AsFloat(), c.expected);
    }
}

TEST_F(TMyDBTest, TextTravelsInWin1252BothWays)
{
    // The euro sign, the curly quotes and the dash lie in the range 80 to 9F of WIN1252, where
    // Latin-1 has no printable characters. A conversion that used Latin-1 would pass with the
    // accents and fail here.
    const QString name = QStringLiteral("ÇÃÕ Ñ ü ß € “aspas” – fim");
    ASSERT_TRUE(db->Exec(QStringLiteral("update cli_clientes set cli_nom = '%1' where cli_cod = 2").arg(name), false));
    const std::unique_ptr<TDataSet> rows =
        db->Select(QStringLiteral("select cli_nom, octet_length(cli_nom) as bytes from cli_clientes where cli_cod in "
                                  "(1, 2) order by cli_cod"),
                   true);
    ASSERT_TRUE(rows);
    EXPECT_EQ(Column(*rows, QStringLiteral("cli_nom")),
              QStringList({QStringLiteral("JOÃO DA SILVA SAUROS CUNHA"), name}));
    rows->Next();
    // octet_length counts the stored bytes on the server. Each character of the name takes one
    // byte in WIN1252, so the two numbers agree; stored as UTF-8 it would be longer.
    EXPECT_EQ(rows->FieldByName(u"bytes").AsInteger(), name.size());

    // A character that WIN1252 cannot hold arrives as "?".
    ASSERT_TRUE(db->Exec(QStringLiteral("update cli_clientes set cli_nom = 'Ω' where cli_cod = 2"), false));
    const std::unique_ptr<TDataSet> omega =
        db->Select(QStringLiteral("select cli_nom from cli_clientes where cli_cod = 2"), true);
    ASSERT_TRUE(omega);
    EXPECT_EQ(omega->FieldByName(u"cli_nom").AsString(), QStringLiteral("?"));
}

TEST_F(TMyDBTest, OrderQueryOnTheSeedData)
{
    const std::unique_ptr<TDataSet> rows =
        db->Select(OrderQuery(QStringLiteral("1000002"), QStringLiteral("10,50")), false);
    ASSERT_TRUE(rows);
    // Two rows for one order, as they differ in material. The query has no order by, so the checks
    // below use only columns that are the same in both rows and leave out the material.
    ASSERT_EQ(rows->RecordCount(), 2);
    EXPECT_EQ(rows->FieldByName(u"ped_cod").AsInteger(), 102);
    EXPECT_EQ(rows->FieldByName(u"ped_urg").AsString(), QStringLiteral("Y"));
    EXPECT_EQ(rows->FieldByName(u"ped_dat").AsDateTime().date(), QDate(2026, 3, 10));
    EXPECT_EQ(rows->FieldByName(u"ped_dat").AsDateTime().time(), QTime(9, 0));
    EXPECT_EQ(rows->FieldByName(u"cli_nom").AsString(), QStringLiteral("MARIA APARECIDA"));
    EXPECT_EQ(rows->FieldByName(u"cpf_dta_nas").AsDateTime().date(), QDate(1955, 12, 1));
    EXPECT_EQ(rows->FieldByName(u"cpf_dta_nas").AsDateTime().time(), QTime(0, 0));
    EXPECT_EQ(rows->FieldByName(u"cpf_sex").AsString(), QStringLiteral("F"));
    // The order has no doctor. The left join keeps it, and the NULL name reads as empty text.
    EXPECT_TRUE(rows->FieldByName(u"med_nom").IsNull());
    EXPECT_EQ(rows->FieldByName(u"med_nom").AsString(), QString());
    EXPECT_EQ(rows->FieldByName(u"grp_dsc").AsString(), QStringLiteral("Internação - Ala Pediátrica Sul"));

    struct TCase
    {
        const char* sampleId;
        const char* exams;
        int rows;
    };
    // The row count is the number of different materials among the chosen exams, not the number of
    // exams: four exams of 1000001 give 2. The sample of 18 digits does not fit a 32-bit integer
    // and has to be treated as text. Having no match gives an empty dataset, not a null pointer.
    const TCase cases[] = {
        {"1000001", "10,20,30,60", 2},  // materials 1 and 2
        {"1000001", "30", 1},
        {"1000003", "10,20", 0},  // only exams of other types
        {"2000002", "30,40", 2},
        {"123456789012345678", "10", 1},
        {"1000006", "10", 0},  // no personal data
        {"9999999", "10", 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.sampleId);
        const std::unique_ptr<TDataSet> found =
            db->Select(OrderQuery(QString::fromUtf8(c.sampleId), QString::fromUtf8(c.exams)), false);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->RecordCount(), c.rows);
    }
}

TEST_F(TMyDBTest, AnalyzerTestsQueryOnTheSeedData)
{
    struct TCase
    {
        int pedCod;
        int matCod;
        int apaCod;
        QStringList tests;
    };
    const TCase cases[] = {
        {101, 1, 1, {QStringLiteral("CREA"), QStringLiteral("GLU")}},
        {101, 2, 2, {QStringLiteral("HGB"), QStringLiteral("RBC"), QStringLiteral("WBC")}},
        {102, 3, 1, {}},                        // hand-typed model only
        {107, 1, 1, {QStringLiteral("CREA")}},  // glucose already released
        {107, 1, 4, {QStringLiteral("TSH")}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.pedCod);
        const std::unique_ptr<TDataSet> rows = db->Select(AnalyzerTestsQuery(c.pedCod, c.matCod, c.apaCod), true);
        ASSERT_TRUE(rows);
        QStringList tests = Column(*rows, QStringLiteral("are_nom_apa"));
        // The query does not fix an order, so the names are sorted here and the expected lists
        // must be written in sorted order.
        tests.sort();
        EXPECT_EQ(tests, c.tests);
    }
}

TEST_F(TMyDBTest, ExecCommitsOrRollsBackAndLogsItsError)
{
    // Code 3 is outside kAnalyzerList until this update. The count of 4 below therefore shows that
    // the change was committed, and that the failed insert after it did not undo it.
    EXPECT_TRUE(db->Exec(QStringLiteral("update apa_aparelhos set apa_pro_int = 5 where apa_cod = 3"), false));
    const QString bad = QStringLiteral("insert into apa_aparelhos (apa_cod, apa_dsc) values (1, 'chave repetida')");
    EXPECT_FALSE(db->Exec(bad, false));

    const std::unique_ptr<TDataSet> rows = db->Select(kAnalyzerList, true);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->RecordCount(), 4);

    const QStringList lines = LogLines();
    const qsizetype at = lines.indexOf(QStringLiteral("SQL: ") + bad);
    ASSERT_GT(at, 0);
    EXPECT_EQ(CountStartingWith(lines, QStringLiteral("TMyTransaction.Exec() -> Erro:")), 1);
}

TEST_F(TMyDBTest, TransactionsSeeOnlyCommittedWork)
{
    // The writer's update stays uncommitted while db reads and writes through transactions of its
    // own, so the two can be told apart.
    std::unique_ptr<TMyTransaction> writer = db->StartTransaction();
    ASSERT_TRUE(
        writer->Exec(QStringLiteral("update apa_aparelhos set apa_dsc = 'Novo nome' where apa_cod = 1"), false));
    EXPECT_TRUE(writer->InTransaction());

    // read_committed with rec_version: the other transaction reads the last committed version.
    const std::unique_ptr<TDataSet> before =
        db->Select(QStringLiteral("select apa_dsc from apa_aparelhos where apa_cod = 1"), true);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->FieldByName(u"apa_dsc").AsString(), QStringLiteral("Bioquímica BX-200"));

    // nowait: a conflicting update fails at once instead of waiting.
    EXPECT_FALSE(db->Exec(QStringLiteral("update apa_aparelhos set apa_dsc = 'Outro' where apa_cod = 1"), false));

    // The outcome is read from the state: no open transaction and no error text. Release on a
    // transaction that has already ended must do nothing harmful, so it is called before the
    // object goes.
    writer->DoCommit();
    EXPECT_FALSE(writer->InTransaction());
    EXPECT_TRUE(writer->LastError().isEmpty());
    EXPECT_NO_THROW(writer->Release());
    writer.reset();

    const std::unique_ptr<TDataSet> after =
        db->Select(QStringLiteral("select apa_dsc from apa_aparelhos where apa_cod = 1"), true);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->FieldByName(u"apa_dsc").AsString(), QStringLiteral("Novo nome"));
}

TEST_F(TMyDBTest, AMissingLogFolderDoesNotStopTheWork)
{
    TMyDB noLog(TLisTestDatabase::EmbeddedInfo(path), kLogName, dir.filePath(QStringLiteral("nao-ha")));
    // The failed statement gives the layer something to log with nowhere to write it. The next
    // query must still work, and the folder must not appear as a side effect.
    EXPECT_FALSE(noLog.Select(QStringLiteral("select nada from lugar_nenhum"), true));
    const std::unique_ptr<TDataSet> rows = noLog.Select(kAnalyzerList, true);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->RecordCount(), 3);
    EXPECT_FALSE(QDir(dir.filePath(QStringLiteral("nao-ha"))).exists());
}

TEST_F(TMyDBTest, FillingWithoutSetUnmodifiedKeepsTheRowsAsPendingChanges)
{
    struct TCase
    {
        const char* name;
        bool setUnmodified;
        int changes;
        TDataSet::TUpdateStatus status;
    };
    // With setUnmodified off, the three rows copied count as local inserts, so ChangeCount is 3.
    // With it on, they count as the unchanged state of the database.
    const TCase cases[] = {
        {"kept", false, 3, TDataSet::usInserted},
        {"merged", true, 0, TDataSet::usUnmodified},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TDataSet cds;
        db->Select(kAnalyzerList, cds, c.setUnmodified);
        ASSERT_EQ(cds.RecordCount(), 3);
        EXPECT_EQ(cds.ChangeCount(), c.changes);
        EXPECT_EQ(cds.RecNo(), 1);
        EXPECT_EQ(cds.UpdateStatus(), c.status);

        // Filled again: the rows and changes before are gone, the new rows are as above.
        cds.Append();
        cds.SetFieldValue(0, 99);
        cds.SetFieldValue(1, QStringLiteral("Aparelho local"));
        cds.Post();
        // The added row 99 would make 4 changes, or 1 in the merged case. Getting c.changes again
        // shows that the second fill starts from nothing.
        db->Select(kAnalyzerList, cds, c.setUnmodified);
        EXPECT_EQ(Column(cds, QStringLiteral("apa_cod")),
                  QStringList({QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("4")}));
        EXPECT_EQ(cds.ChangeCount(), c.changes);
    }
}

TEST_F(TMyDBTest, ExecChecksParametersOnlyWhenAsked)
{
    // A pattern, completed by arg() with the number of parameters. arg() returns a new string, so
    // it can be used for several cases.
    const QString refused =
        QStringLiteral("TMyTransaction.Exec() -> Erro:O comando tem %1 parâmetro(s), mas a verificação de parâmetros "
                       "está desligada");
    struct TCase
    {
        const char* name;
        int apaCod;
        QString sql;
        bool paramCheck;
        bool ok;
        QString proInt;  // apa_pro_int afterwards; "" for NULL
        QString logged;  // the first log line, or empty
    };
    // The check decides what happens to a "?" that has no value: when on, it is sent as NULL; when
    // off, the statement is refused and the row keeps its 5. Statements without parameters run
    // either way. In the block, ":n" is a variable of the block itself, so it does not count as a
    // parameter even with the check off.
    const TCase cases[] = {
        {"no parameter, check off",
         1,
         QStringLiteral("update apa_aparelhos set apa_pro_int = 7 where apa_cod = 1"),
         false,
         true,
         QStringLiteral("7"),
         {}},
        {"no parameter, check on",
         2,
         QStringLiteral("update apa_aparelhos set apa_pro_int = 8 where apa_cod = 2"),
         true,
         true,
         QStringLiteral("8"),
         {}},
        {"a parameter goes as NULL",
         3,
         QStringLiteral("update apa_aparelhos set apa_pro_int = ? where apa_cod = 3"),
         true,
         true,
         QString(),
         {}},
        {"a parameter is refused",
         4,
         QStringLiteral("update apa_aparelhos set apa_pro_int = ? where apa_cod = 4"),
         false,
         false,
         QStringLiteral("5"),
         refused.arg(1)},
        {"two parameters are refused",
         4,
         QStringLiteral("update apa_aparelhos set apa_pro_int = ? where apa_cod = ?"),
         false,
         false,
         QStringLiteral("5"),
         refused.arg(2)},
        {"variables of a block are no parameters",
         5,
         QStringLiteral("execute block as declare variable n smallint = 9; begin update apa_aparelhos set "
                        "apa_pro_int = :n where apa_cod = 5; end"),
         false,
         true,
         QStringLiteral("9"),
         {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed for each case so that the whole log can be compared with the lines of this one.
        QFile::remove(logFolder + u'/' + kLogName);
        EXPECT_EQ(db->Exec(c.sql, c.paramCheck), c.ok);
        const std::unique_ptr<TDataSet> rows =
            db->Select(QStringLiteral("select apa_pro_int from apa_aparelhos where apa_cod = %1").arg(c.apaCod), true);
        ASSERT_TRUE(rows);
        EXPECT_EQ(rows->FieldByName(u"apa_pro_int").AsString(), c.proInt);
        // Checked besides the text, because an empty string alone would not prove that the column
        // is NULL.
        EXPECT_EQ(rows->FieldByName(u"apa_pro_int").IsNull(), c.proInt.isEmpty());
        if (c.logged.isEmpty()) {
            EXPECT_TRUE(LogLines().isEmpty()) << LogLines().join(u'\n').toStdString();
        } else {
            EXPECT_EQ(LogLines(), (QStringList{c.logged, QStringLiteral("SQL: ") + c.sql}));
        }
    }
}

TEST_F(TMyDBTest, WithoutAFolderTheLogGoesToLogsBesideTheExecutable)
{
    // A name of this process's own: the folder may hold the files of other runs.
    const QString logs = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath() + QStringLiteral("/logs");
    const QString name = QStringLiteral("myDB-%1.txt").arg(QCoreApplication::applicationPid());
    const QString file = logs + u'/' + name;
    const TMyDBInfo missing = TLisTestDatabase::EmbeddedInfo(dir.filePath(QStringLiteral("nao-existe.fdb")));
    QFile::remove(file);
    // rmdir removes only an empty folder, so logs of other runs stay. In that case the folder
    // still exists and the first half of the test is skipped.
    QDir().rmdir(logs);

    // The folder is not created: the line is lost and the work goes on.
    if (!QDir(logs).exists()) {
        TMyDB noFolder(missing, name);
        EXPECT_EQ(noFolder.Log().fileName(), file);
        EXPECT_FALSE(noFolder.IsOK(false));
        EXPECT_FALSE(QDir(logs).exists());
    }

    ASSERT_TRUE(QDir().mkpath(logs));
    {
        TMyDB withFolder(missing, name);
        EXPECT_EQ(withFolder.Log().fileName(), file);
        EXPECT_FALSE(withFolder.IsOK(false));
    }
    const QStringList lines = ReadLogLines(file);
    // Clean-up comes before the assertions, since a failed ASSERT returns at once and would leave
    // the file and folder behind.
    QFile::remove(file);
    QDir().rmdir(logs);
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.first().startsWith(QStringLiteral("TMyDB.IsOK() -> Erro: "))) << lines.first().toStdString();
}

TEST_F(TMyDBTest, AFailedDetachIsLoggedByDisconnectAndDestruction)
{
    struct TCase
    {
        const char* name;
        bool transactionLeftOpen;
        bool destroy;
        QString line;  // the one line logged, or empty
    };
    const QString openTransactions = QStringLiteral("cannot disconnect database with open transactions (1 active)");
    // A normal end must log nothing. With a transaction left open the engine refuses to detach,
    // and the message is the same in both cases; only the prefix tells whether Disconnect or the
    // destructor reported it.
    const TCase cases[] = {
        {"disconnect", false, false, {}},
        {"destruction", false, true, {}},
        {"disconnect with a transaction left open",
         true,
         false,
         QStringLiteral("TMyDB.Disconnect() -> Erro: ") + openTransactions},
        {"destruction with a transaction left open",
         true,
         true,
         QStringLiteral("TMyDB.destroy() -> Erro: ") + openTransactions},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(logFolder + u'/' + kLogName);
        // An object of its own, so that it can be destroyed in the middle of the test while db
        // from the fixture stays out of it.
        auto mine = std::make_unique<TMyDB>(TLisTestDatabase::EmbeddedInfo(path), kLogName, logFolder);
        ASSERT_TRUE(mine->IsOK(false)) << mine->LastError().toStdString();
        Firebird::ITransaction* beside = nullptr;
        if (c.transactionLeftOpen) {
            // Started on the connection behind the layer's back: the layer cannot end it.
            TFbStatus status;
            // Length 0 and no parameter block ask the engine for a transaction with its default
            // settings.
            beside = mine->Attachment()->startTransaction(&status, 0, nullptr);
        }
        if (c.destroy) {
            mine.reset();
        } else {
            mine->Disconnect();
            EXPECT_FALSE(mine->Connected());
        }
        if (beside != nullptr) {
            // The connection's handle went with the failed detach, and the
            // transaction with it: only this reference is left.
            beside->release();
        }
        const QStringList lines = LogLines();
        if (c.line.isEmpty()) {
            EXPECT_TRUE(lines.isEmpty()) << lines.join(u'\n').toStdString();
        } else {
            // The full list is compared, so this error must be one line, without an "SQL: " line,
            // and logged once.
            EXPECT_EQ(lines, QStringList{c.line});
        }
        // After destruction there is no object left to reconnect. The log has been read above, so
        // this new connection does not affect the comparison.
        if (mine) {
            // The handle is dropped all the same: the next call connects anew.
            EXPECT_TRUE(mine->IsOK(false)) << mine->LastError().toStdString();
        }
    }
}

}  // namespace
