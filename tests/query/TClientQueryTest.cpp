/*
 * Plays analyzer query messages through TClient and compares the queued answer, the log lines and
 * the buffers with texts written out in full. The usual path is to publish settings in a
 * TConfigJson, build a client on the database, its lock and a log function, fill a buffer, process
 * it and compare. Simple cases are rows of one table run by a single parameterised test;
 * connection state, locking, settings changes and transmissions with two queries have tests of
 * their own. The database is shared within a suite, so the tests that need a failing query build
 * their own altered one. The clock is fixed wherever an answer is compared, which lets time stamps
 * stand as literals.
 */
#include <functional>
#include <memory>
#include <mutex>

#include <QFile>

#include <gtest/gtest.h>

#include "LinkTestSupport.h"
#include "QtPrinters.h"
#include "QueryTestSupport.h"
#include "link/TClient.h"

// Host query processing on a client of its own, against the LIS test
// database: the whole answer and every log line of each query message.

namespace {

using namespace Qt::Literals::StringLiterals;
using querytest::AnalyzerSettings;

// The order query of analyzer 1 without configured exams, for one order code.
QString OrderQuery(const QString& pCode)
{
    // Debug-mode cases compare this text with a whole log line, so every run of blanks counts and
    // must change together with the query in the client. The code lands between the quotes after
    // ped_cod_vis, the order number the analyzer knows, and not in ped_cod, the internal key.
    return u" with   exames as (     select distinct       mla.exa_cod     from       mla_modelolaudo mla     where "
           u"     mla.apa_cod = 1     order by       1   )  select distinct   ped.ped_cod,   ped.ped_dat,   "
           u"ped.ped_urg,   cli.cli_cod,   cli.cli_nom,   cpf.cpf_dta_nas,   cpf.cpf_sex,   mat.mat_cod,   "
           u"mat.mat_dsc,   med.med_nom,   grp.grp_dsc from   ped_pedidos ped   join cli_clientes cli on cli.cli_cod "
           u"= ped.cli_cod   join cpf_clientepessoafisica cpf on cpf.cli_cod = cli.cli_cod   join exp_examespedidos "
           u"exp on exp.ped_cod = ped.ped_cod   join mat_material mat on mat.mat_cod = exp.mat_cod   left join "
           u"med_medicos med on med.med_cod = ped.med_cod   join grp_grupos grp on grp.grp_cod = ped.grp_cod where   "
           u"ped.ped_cod_vis = '"_s
           + pCode
           + u"' and   (exp.exp_tpo is null or exp.exp_tpo in (1, 2)) and exp.exa_cod in (select exa_cod from exames)"_s;
}

// The order query of an analyzer with configured exams (no report models' prefix).
QString ConfiguredOrderQuery(const QString& pCode, const QString& pExamIds)
{
    // The exam ids replace the subquery on exames: with "10,30" the text ends in "exp.exa_cod in
    // (10,30)". The rest must match the logged query blank for blank.
    return u" select distinct   ped.ped_cod,   ped.ped_dat,   ped.ped_urg,   cli.cli_cod,   cli.cli_nom,   "
           u"cpf.cpf_dta_nas,   cpf.cpf_sex,   mat.mat_cod,   mat.mat_dsc,   med.med_nom,   grp.grp_dsc from   "
           u"ped_pedidos ped   join cli_clientes cli on cli.cli_cod = ped.cli_cod   join cpf_clientepessoafisica cpf "
           u"on "
           u"cpf.cli_cod = cli.cli_cod   join exp_examespedidos exp on exp.ped_cod = ped.ped_cod   join mat_material "
           u"mat on mat.mat_cod = exp.mat_cod   left join med_medicos med on med.med_cod = ped.med_cod   join "
           u"grp_grupos grp on grp.grp_cod = ped.grp_cod where   ped.ped_cod_vis = '"_s
           + pCode + u"' and   (exp.exp_tpo is null or exp.exp_tpo in (1, 2)) and exp.exa_cod in ("_s + pExamIds + u')';
}

// The tests query of the configured exams for one order and material.
QString ConfiguredTestsQuery(int pOrder, int pMaterial, const QString& pExamIds)
{
    // Each arg() call fills the lowest marker still present, so the calls must follow the order
    // %1, %2, %3. With 101, 2 and "10,30" the text asks for ped_cod = 101, mat_cod = 2 and exa_cod
    // in (10,30). The order here is the internal key 101, not the visible code 1000001.
    return u" select distinct   exp.exa_cod from   exp_examespedidos exp where   exp.ped_cod = %1 and   exp.mat_cod "
           u"= %2 and   exp.exp_sta = 2 and   (exp.exp_tpo is null or exp.exp_tpo in (1, 2)) and   exp.exa_cod in (%3)"_s
               .arg(pOrder)
               .arg(pMaterial)
               .arg(pExamIds);
}

// The tests query of analyzer 1's report models for one order and material.
QString ReportModelTestsQuery(int pOrder, int pMaterial)
{
    // The blank after the last parenthesis belongs to the expected log line; trimming it would
    // fail the comparison. No exam ids are passed, because the exams come from the report models
    // joined through mla_modelolaudo.
    return u" select distinct   are.are_nom_apa from   exp_examespedidos exp   join exa_exames exa on exa.exa_cod = "
           u"exp.exa_cod   join mla_modelolaudo mla on mla.exa_cod = exp.exa_cod   join are_atributosresultado are on "
           u"    are.exa_cod = mla.exa_cod and     are.mla_cod = mla.mla_cod where   exp.ped_cod = %1 and   "
           u"exp.mat_cod = %2 and   exp.exp_sta = 2 and   (exp.exp_tpo is null or exp.exp_tpo in (1, 2)) and   "
           u"(mla.apa_cod = 1 and mla.mla_tpo_itf = 'A') and   not (are.are_nom_apa is null) and (are.are_nom_apa <> '') "_s
               .arg(pOrder)
               .arg(pMaterial);
}

// One row of the table. Rows are brace-initialised by position, so a field added or moved here has
// to be added or moved in each row too.
struct TQueryCase
{
    // Ends up in the test's name, so it has to be unique in the table and made of letters and
    // digits only, without blanks or dashes.
    const char* name;
    // Works on the values before they are published; the client sees the changes through the
    // configuration only.
    std::function<void(TConfigValues&)> settings;  // applied to analyzer 1 with "auto"
    // The records as they stand in mainBuffer, already split into lines and without line ends.
    QStringList message;
    QStringList answer;  // empty: no answer queued
    // The complete log in order. The empty strings are real entries: one precedes the search lines
    // of each identifier that is looked up.
    QStringList log;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TQueryCase. Without it a failure would print the row as raw bytes.
void PrintTo(const TQueryCase& pCase, std::ostream* pOut)
{
    *pOut << pCase.name;
}

// Leaves the settings as AnalyzerSettings() made them. It and the strings below are initialised in
// the order they are written, so they must stay above the table that copies them.
const auto kAuto = [](TConfigValues&) {};

// The plain header of the queries, its echo in the answer, and the patient
// record of order 1000001 in that layout.
const QString kHostHeader = u"H|\\^&|||Host^1|||||||P|1"_s;
// The received header with the date of the fixed clock added as one more field: "...|P|1" becomes
// "...|P|1|20261215". Dialects with a longer stamp add 20261215102030 instead.
const QString kAnswerHeader = u"H|\\^&|||Host^1|||||||P|1|20261215"_s;
// Starts with "P|1", so it fits only as the first patient of an answer; a second one is numbered
// "P|2". Texts from the database take at most twenty characters in these answers, as "Posto Centro
// Norte S" shows further down.
const QString kPatient1000001 =
    u"P|1|||1000001|^JOAO DA SILVA SAUROS||19800517|M|||||^DR. JOSE ANTONIO CAR||||||||||||Ambulatório"_s;

// In the plain layout a found order ends its O record in "Q", while one that is not found gets an
// empty P record and an O record ending in "Y". An identifier of eleven digits is split:
// 10000010002 is order 1000001 and material 0002, logged as 2, and material 0 does not narrow the
// search. Eighteen digits are searched whole, and nineteen are refused without a search but still
// answered as not found. An order without tests for the analyzer is answered like a missing one,
// though the log tells them apart.
const TQueryCase kQueryCases[] = {
    {"FoundWithTests",
     kAuto,
     {kHostHeader, u"Q|1|^1000001||||ALL"_s, u"L|1|N"_s},
     {kAnswerHeader, kPatient1000001, u"O|1|^1000001||CREA^^^^GLU||20260310|||||N||||||||||||||Q"_s, u"L|1|N"_s},
     {u""_s,
      u"Código do pedido para busca: (1000001)"_s,
      u"-----"_s,
      u"ASTM : Pedido encontrado: 1000001"_s,
      u"ASTM : Gerando resposta..."_s}},
    {"NotFound",
     kAuto,
     {kHostHeader, u"Q|1|^9999999||||ALL"_s, u"L|1|N"_s},
     {kAnswerHeader, u"P|1"_s, u"O|1|9999999||||20261215102030|||||||||||||||||||Y"_s, u"L|1|N"_s},
     {u""_s,
      u"Código do pedido para busca: (9999999)"_s,
      u"-----"_s,
      u"ASTM : Pedido 9999999 não encontrado"_s,
      u"ASTM : Gerando resposta..."_s}},
    {"InvalidIdentifierInTheMiddle",
     kAuto,
     {kHostHeader, u"Q|1|1000001\\ABC\\2000002||||ALL"_s, u"L|1|N"_s},
     {kAnswerHeader,
      kPatient1000001,
      u"O|1|1000001\\ABC\\2000002||CREA^^^^GLU||20260310|||||N||||||||||||||Q"_s,
      u"P|2"_s,
      u"O|1|ABC||||20261215102030|||||||||||||||||||Y"_s,
      u"P|3"_s,
      u"O|1|2000002||||20261215102030|||||||||||||||||||Y"_s,
      u"L|1|N"_s},
     {u""_s,
      u"Código do pedido para busca: (1000001)"_s,
      u"-----"_s,
      u"[AVISO] Id de amostra invalido, ignorado: ABC"_s,
      u""_s,
      u"Código do pedido para busca: (2000002)"_s,
      u"-----"_s,
      u"ASTM : Pedido encontrado: 1000001"_s,
      u"ASTM : Pedido ABC não encontrado"_s,
      u"ASTM : Pedido 2000002 não encontrado"_s,
      u"ASTM : Gerando resposta..."_s}},
    {"ElevenDigitsMaterialZero",
     kAuto,
     {kHostHeader, u"Q|1|^10000010000||||ALL"_s, u"L|1|N"_s},
     {kAnswerHeader, kPatient1000001, u"O|1|^10000010000||CREA^^^^GLU||20260310|||||N||||||||||||||Q"_s, u"L|1|N"_s},
     {u""_s,
      u"Código do material extraído do sampleId: (0)"_s,
      u"Código do pedido para busca: (1000001)"_s,
      u"-----"_s,
      u"ASTM : Pedido encontrado: 1000001"_s,
      u"ASTM : Gerando resposta..."_s}},
    {"ElevenDigitsWithMaterial",
     kAuto,
     {kHostHeader, u"Q|1|^10000010001||||ALL"_s, u"L|1|N"_s},
     {kAnswerHeader, kPatient1000001, u"O|1|^10000010001||CREA^^^^GLU||20260310|||||N||||||||||||||Q"_s, u"L|1|N"_s},
     {u""_s,
      u"Código do material extraído do sampleId: (1)"_s,
      u"Código do pedido para busca: (1000001)"_s,
      u"-----"_s,
      u"ASTM : Pedido encontrado: 1000001"_s,
      u"ASTM : Gerando resposta..."_s}},
    // Material 1 is the identifier's own, not the order's: 2000002 has its
    // tests for analyzer 2 on material 2 only.
    {"ElevenDigitsMaterialOneIsNotTheOrders",
     [](TConfigValues& v) { v.analyzer.corvelId = 2; },
     {kHostHeader, u"Q|1|^20000020001||||ALL"_s, u"L|1|N"_s},
     {kAnswerHeader, u"P|1"_s, u"O|1|2000002||||20261215102030|||||||||||||||||||Y"_s, u"L|1|N"_s},
     {u""_s,
      u"Código do material extraído do sampleId: (1)"_s,
      u"Código do pedido para busca: (2000002)"_s,
      u"-----"_s,
      u"ASTM : Pedido 2000002 encontrado, mas sem exames configurados para o aparelho; respondido como sem pedido"_s,
      u"ASTM : Gerando resposta..."_s}},
    {"ElevenDigitsMaterialWithoutTests",
     kAuto,
     {kHostHeader, u"Q|1|^10000020003||||ALL"_s, u"L|1|N"_s},
     {kAnswerHeader, u"P|1"_s, u"O|1|1000002||||20261215102030|||||||||||||||||||Y"_s, u"L|1|N"_s},
     {u""_s,
      u"Código do material extraído do sampleId: (3)"_s,
      u"Código do pedido para busca: (1000002)"_s,
      u"-----"_s,
      u"ASTM : Pedido 1000002 encontrado, mas sem exames configurados para o aparelho; respondido como sem pedido"_s,
      u"ASTM : Gerando resposta..."_s}},
    {"EighteenDigits",
     kAuto,
     {kHostHeader, u"Q|1|123456789012345678||||ALL"_s, u"L|1|N"_s},
     {kAnswerHeader,
      u"P|1|||123456789012345678|^PEDRO ALVARES||18991230||||||^||||||||||||Ambulatório"_s,
      u"O|1|123456789012345678||GLU||20260312|||||N||||||||||||||Q"_s,
      u"L|1|N"_s},
     {u""_s,
      u"Código do pedido para busca: (123456789012345678)"_s,
      u"-----"_s,
      u"ASTM : Pedido encontrado: 123456789012345678"_s,
      u"ASTM : Gerando resposta..."_s}},
    {"NineteenDigits",
     kAuto,
     {kHostHeader, u"Q|1|1234567890123456789||||ALL"_s, u"L|1|N"_s},
     {kAnswerHeader, u"P|1"_s, u"O|1|1234567890123456789||||20261215102030|||||||||||||||||||Y"_s, u"L|1|N"_s},
     {u"[AVISO] Id de amostra invalido, ignorado: 1234567890123456789"_s,
      u"ASTM : Pedido 1234567890123456789 não encontrado"_s,
      u"ASTM : Gerando resposta..."_s}},
    {"SeveralQueryRecords",
     kAuto,
     {kHostHeader, u"Q|1|^1000001||||ALL"_s, u"Q|2|123456789012345678||||ALL"_s, u"L|1|N"_s},
     {kAnswerHeader,
      kPatient1000001,
      u"O|1|^1000001||CREA^^^^GLU||20260310|||||N||||||||||||||Q"_s,
      u"P|2|||123456789012345678|^PEDRO ALVARES||18991230||||||^||||||||||||Ambulatório"_s,
      u"O|1|^1000001||GLU||20260312|||||N||||||||||||||Q"_s,
      u"L|1|N"_s},
     {u""_s,
      u"Código do pedido para busca: (1000001)"_s,
      u"-----"_s,
      u""_s,
      u"Código do pedido para busca: (123456789012345678)"_s,
      u"-----"_s,
      u"ASTM : Pedido encontrado: 1000001"_s,
      u"ASTM : Pedido encontrado: 123456789012345678"_s,
      u"ASTM : Gerando resposta..."_s}},
    {"ConfiguredExamsDebugLinesAndTheIdentifiersMaterial",
     // Order 1000001 has exams on materials 1 and 2; the identifier's material
     // 2 wins over the material of the first row.
     [](TConfigValues& v) {
         // Debug mode adds the dialect line and the text of each query to the log, which is how
         // this row proves that material 2 reached the tests query.
         v.debugMode = true;
         v.analyzer.AddExam(10, u"Glicose"_s, u"GLU"_s);
         // Both exam ids go into the queries as "10,30", but only exam 30 comes back for material
         // 2. The answer therefore holds RBC and no GLU.
         v.analyzer.AddExam(30, u"Hemograma"_s, u"RBC"_s);
     },
     {kHostHeader, u"Q|1|^10000010002||||ALL"_s, u"L|1|N"_s},
     {kAnswerHeader, kPatient1000001, u"O|1|^10000010002||RBC||20260310|||||N||||||||||||||Q"_s, u"L|1|N"_s},
     {u"Dialeto: TAstmDialect (configurado: auto)"_s,
      u""_s,
      u"Código do material extraído do sampleId: (2)"_s,
      u"Código do pedido para busca: (1000001)"_s,
      u"-----"_s,
      u"GetProtocolInfo() sql: "_s + ConfiguredOrderQuery(u"1000001"_s, u"10,30"_s),
      u"GetAttributesFromOrderedExams() sql: "_s + ConfiguredTestsQuery(101, 2, u"10,30"_s),
      u"ASTM : Pedido encontrado: 1000001"_s,
      u"ASTM : Gerando resposta..."_s}},
    {"ConfiguredExamsDropRepeatedNames",
     [](TConfigValues& v) {
         v.analyzer.AddExam(10, u"Glicose"_s, u"GLU"_s);
         // One exam can carry several names, separated by semicolons. "glu; CREA" yields glu and
         // CREA; glu repeats the GLU of exam 10 when case is ignored, so the answer is
         // GLU^^^^CREA, with the first spelling kept.
         v.analyzer.AddExam(20, u"Creatinina"_s, u"glu; CREA"_s);
     },
     {kHostHeader, u"Q|1|^1000001||||ALL"_s, u"L|1|N"_s},
     {kAnswerHeader, kPatient1000001, u"O|1|^1000001||GLU^^^^CREA||20260310|||||N||||||||||||||Q"_s, u"L|1|N"_s},
     {u""_s,
      u"Código do pedido para busca: (1000001)"_s,
      u"-----"_s,
      u"ASTM : Pedido encontrado: 1000001"_s,
      u"ASTM : Gerando resposta..."_s}},
    {"ReleasedExamIsNotOrderedAgain",
     kAuto,
     {kHostHeader, u"Q|1|^1000007||||ALL"_s, u"L|1|N"_s},
     {kAnswerHeader,
      u"P|1|||1000007|^LUIZA MULLER D'AVILA||20190228|F|||||^DR. JOSE ANTONIO CAR||||||||||||Convênio Saúde   Vid"_s,
      u"O|1|^1000007||CREA||20260313|||||N||||||||||||||Q"_s,
      u"L|1|N"_s},
     {u""_s,
      u"Código do pedido para busca: (1000007)"_s,
      u"-----"_s,
      u"ASTM : Pedido encontrado: 1000007"_s,
      u"ASTM : Gerando resposta..."_s}},
    {"DebugModeNotFound",
     [](TConfigValues& v) { v.debugMode = true; },
     {kHostHeader, u"Q|1|^9999999||||ALL"_s, u"L|1|N"_s},
     {kAnswerHeader, u"P|1"_s, u"O|1|9999999||||20261215102030|||||||||||||||||||Y"_s, u"L|1|N"_s},
     {u"Dialeto: TAstmDialect (configurado: auto)"_s,
      u""_s,
      u"Código do pedido para busca: (9999999)"_s,
      u"-----"_s,
      u"GetProtocolInfo() sql: "_s + OrderQuery(u"9999999"_s),
      u"Amostra não encontrada"_s,
      u"ASTM : Pedido 9999999 não encontrado"_s,
      u"ASTM : Gerando resposta..."_s}},
    {"NoAnalyzerCode",
     [](TConfigValues& v) { v.analyzer.corvelId = 0; },
     {kHostHeader, u"Q|1|^1000001||||ALL"_s, u"L|1|N"_s},
     {},
     {u"[ProcessQuery] Erro: Nenhum aparelho selecionado"_s}},
    {"HeaderThatDetectionCannotPlace",
     kAuto,
     {u"X|1"_s, u"Q|1|^1000001||||ALL"_s, u"L|1|N"_s},
     {},
     {u"[ProcessQuery] Erro: nao foi possivel identificar o dialeto da mensagem"_s}},
    {"ConfiguredKeyWinsOverDetection",
     [](TConfigValues& v) {
         // The header names Miura200, yet the log must show TMerilDialect: a configured key is
         // used as it is, and detection has no say. The leading digits of the lines are frame
         // numbers, and the answer counts its own from 1 to 4.
         v.analyzer.dialect = u"meril"_s;
         // Makes the queries visible. The identifier has seven digits and so no material of its
         // own, and the tests query falls back to material 1 of the order's first row.
         v.debugMode = true;
     },
     {u"1H|\\^&|||Miura200|||||||P|1"_s, u"2Q|1|^1000001||||ALL"_s, u"3L|1|N"_s},
     {u"1H|\\^&|||Miura200|||||||P|1|20261215102030"_s,
      u"2P|1|1000001|||JOAO DA SILVA SAUROS^||19800517000000|M|||||DR. JOSE ANTONIO CAR|||||||||||||||||||||"_s,
      u"3O|1|1000001^01||CREA^^^^GLU|R|20260310||||||||||||||||||||||||"_s,
      u"4L|1|N"_s},
     {u"Dialeto: TMerilDialect (configurado: meril)"_s,
      u""_s,
      u"Código do pedido para busca: (1000001)"_s,
      u"-----"_s,
      u"GetProtocolInfo() sql: "_s + OrderQuery(u"1000001"_s),
      u"GetTestsOfTheProtocol() sql: "_s + ReportModelTestsQuery(101, 1),
      u"ASTM : Pedido encontrado: 1000001"_s,
      u"ASTM : Gerando resposta..."_s}},
    {"NoIdentifierInTheQuery",
     kAuto,
     {kHostHeader, u"Q|1|||||ALL"_s, u"L|1|N"_s},
     {kAnswerHeader, u"P|1"_s, u"O|1|||||20261215102030|||||||||||||||||||Y"_s, u"L|1|N"_s},
     {u"TClient.ProcessQuery() -> Pedido não encontrado na consulta."_s,
      u"ASTM : Pedido  não encontrado"_s,
      u"ASTM : Gerando resposta..."_s}},
    {"DelimitersInDatabaseText",
     [](TConfigValues& v) { v.analyzer.dialect = u"miura"_s; },
     {u"1H|\\^&|||Miura200|||||||P|1"_s, u"2Q|1|^1000008||||ALL"_s, u"3L|1|N"_s},
     {u"1H|\\^&|||Miura200|||||||P|1|20261215102030"_s,
      u"2P|1|||1000008|MONICA SA LUZ DIAS||20181104000000|F|||||DR. REGIS ALVES FILH||||||||||||Posto Centro Norte S"_s,
      u"3O|1|1000008||^^^CL X|S|20181104000000|||||N||||S|||M|||||||O|||||"_s,
      u"4O|2|1000008||^^^NA^K|S|20181104000000|||||N||||S|||M|||||||O|||||"_s,
      u"5L|1|N"_s},
     {u""_s,
      u"Código do pedido para busca: (1000008)"_s,
      u"-----"_s,
      u"ASTM : Pedido encontrado: 1000008"_s,
      u"ASTM : Gerando resposta..."_s}},
    // A control character becomes a blank, its neighbours stay: 0x1F and DEL
    // go, the blank, "~" and the no-break space are kept.
    {"ControlCharactersInDatabaseText",
     kAuto,
     {kHostHeader, u"Q|1|^1000009||||ALL"_s, u"L|1|N"_s},
     {kAnswerHeader,
      u"P|1|||1000009|^MONICA SA LUZ DIAS||20181104|F|||||^DR. REGIS ALVES FILH||||||||||||A B C~D E\u00A0F"_s,
      u"O|1|^1000009||GLU||20260312|||||N||||||||||||||Q"_s,
      u"L|1|N"_s},
     {u""_s,
      u"Código do pedido para busca: (1000009)"_s,
      u"-----"_s,
      u"ASTM : Pedido encontrado: 1000009"_s,
      u"ASTM : Gerando resposta..."_s}},
    {"DelimitersInDatabaseTextAstm2",
     [](TConfigValues& v) { v.analyzer.dialect = u"astm2"_s; },
     {u"1H|\\^&|||Host|||||||P|1"_s, u"2Q|1|^1000008||||ALL"_s, u"3L|1|N"_s},
     {u"1H|\\^&|||Host|||||||P|1|20261215102030"_s,
      u"2P|1|||1000008|MONICA SA LUZ DIAS||20181104|F|||||DR. REGIS ALVES FILH||||||||||||Posto Centro Norte S"_s,
      u"3O|1|1000008||CL X^^^^NA^K|S|20181104000000|||||N||||S|||M|||||||O|||||"_s,
      u"4L|1|N"_s},
     {u""_s,
      u"Código do pedido para busca: (1000008)"_s,
      u"-----"_s,
      u"ASTM : Pedido encontrado: 1000008"_s,
      u"ASTM : Gerando resposta..."_s}},
};

// Used by TEST_P and TEST_F alike. GoogleTest treats these as two suites, so the database is built
// and deleted once for each. A TEST_F body must not call GetParam(), as it has no parameter.
class TClientQueryTest : public ::testing::TestWithParam<TQueryCase>
{
protected:
    // The database is built once per suite rather than per test, so a test must not alter its
    // tables or rows for those that follow.
    static void SetUpTestSuite() { database = new querytest::TQueryDatabase(); }
    static void TearDownTestSuite()
    {
        delete database;
        // The second suite on this fixture starts from a null pointer instead of a deleted object.
        database = nullptr;
    }

    // A fatal failure in SetUp() makes GoogleTest skip the test body, so a database that could not
    // be built is reported by its own error text and not by a failing comparison.
    void SetUp() override { ASSERT_TRUE(database->Ok()) << database->error.toStdString(); }

    static querytest::TQueryDatabase* database;
    // Holds the time at 10:20:30 on 15 December 2026 for as long as the test runs; the stamps in
    // the expected answers depend on it.
    querytest::TFixedDialectClock clock;
    // The client works on this very mutex, so it has to outlive the client. It does, because
    // clients are locals of the test bodies and go before the fixture's members.
    std::mutex dbLock;
    linktest::TLogRecorder log;
    TConfigJson config;
};

querytest::TQueryDatabase* TClientQueryTest::database = nullptr;

// Plays one row of the table from settings to answer. ProcessQuery() is called directly, so the
// splitting of a transmission into messages is not part of this test.
TEST_P(TClientQueryTest, AnswersTheWholeMessage)
{
    const TQueryCase& c = GetParam();
    TConfigValues values = AnalyzerSettings(u"auto"_s);
    // Has to run between AnalyzerSettings() and Publish(): earlier there is nothing to change,
    // later the change would not reach the client.
    c.settings(values);
    config.Publish(values);
    TClient client(config, database->db.get(), dbLock, log.Function());
    client.mainBuffer = c.message;

    client.ProcessQuery();

    // An empty answer stands for an empty output buffer, not for a buffer holding one empty
    // message. Otherwise the row describes exactly one message.
    const QList<QStringList> expected = c.answer.isEmpty() ? QList<QStringList>{} : QList<QStringList>{c.answer};
    EXPECT_EQ(client.outputBuffer, expected);
    EXPECT_EQ(log.Lines(), c.log);
    // Checked for refused messages too: without an analyzer code or a recognisable header nothing
    // is answered, yet the message is still dropped and cannot be processed twice.
    EXPECT_TRUE(client.mainBuffer.isEmpty());
}

const QStringList kQueryOf1000001 = {kHostHeader, u"Q|1|^1000001||||ALL"_s, u"L|1|N"_s};

// Accepts one to eighteen ASCII digits and nothing else. The limit is on length and not on value:
// 1234567890123456789 would fit a signed 64-bit integer and is still refused.
TEST(TClientQueryIdentifierTest, ValidSampleIds)
{
    struct TRow
    {
        QString id;
        bool valid;
    };
    // Blanks are not trimmed, so " 123" fails as a whole. The full-width and Arabic-Indic rows
    // rule out a check built on QChar::isDigit(), which accepts digits of any script.
    const TRow rows[] = {
        {u""_s, false},
        {u"0"_s, true},
        {u"123456789012345678"_s, true},
        {u"1234567890123456789"_s, false},
        {u"12345 6"_s, false},
        {u" 123"_s, false},
        {u"12a4"_s, false},
        {u"１２３"_s, false},  // full-width digits
        {u"١٢٣"_s, false},     // Arabic-Indic digits
        {u"12'--"_s, false},
    };
    for (const TRow& row : rows) {
        // Adds the row's text to a failure message; the expectation below has the same line for
        // all rows and would not tell which one failed.
        SCOPED_TRACE(row.id.toStdString());
        EXPECT_EQ(TClient::IsValidSampleId(row.id), row.valid);
    }
}

// GetProtocolInfo() checks the code itself and does not rely on the filtering in ProcessQuery().
// The code is placed between quotes in the SQL, where a quote inside it would end the literal. A
// refusal gives a null result and one log line.
TEST_F(TClientQueryTest, OrderQueryRefusesAnInvalidIdentifier)
{
    config.Publish(AnalyzerSettings(u"auto"_s));
    TClient client(config, database->db.get(), dbLock, log.Function());
    EXPECT_EQ(client.GetProtocolInfo(u"1' or '1'='1"_s), nullptr);
    EXPECT_EQ(log.Lines(), QStringList{u"TClient.GetProtocolInfo() -> Id de amostra invalido: 1' or '1'='1"_s});
}

// A single line counts as an incomplete message and stays in mainBuffer. This differs from the
// refusals in the table, where the message is complete and gets dropped.
TEST_F(TClientQueryTest, FewerThanTwoLinesKeepTheMessage)
{
    config.Publish(AnalyzerSettings(u"auto"_s));
    TClient client(config, database->db.get(), dbLock, log.Function());
    client.mainBuffer = {kHostHeader};
    client.ProcessQuery();
    EXPECT_EQ(log.Lines(), QStringList{u"[ProcessQuery] Erro: mainBuffer incompleto"_s});
    EXPECT_EQ(client.mainBuffer, QStringList{kHostHeader});
    EXPECT_TRUE(client.outputBuffer.isEmpty());
}

// The order query of the report models closes the connection, the report
// models' tests query keeps it open, the configured exams' tests query closes it.
TEST_F(TClientQueryTest, ConnectionKeptOnlyAfterTheReportModelsQuery)
{
    struct TRow
    {
        const char* name;
        bool configuredExams;
        QString query;
        bool connectedAfter;
    };
    // Each row ends on a different last query, and that one decides the connection state: a
    // missing order stops after the order query, while a found one goes on to the tests query
    // chosen by the configured exams.
    const TRow rows[] = {
        {"OrderNotFound", false, u"Q|1|^9999999"_s, false},
        {"TestsFromReportModels", false, u"Q|1|^1000001"_s, true},
        {"TestsFromConfiguredExams", true, u"Q|1|^1000001"_s, false},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        TConfigValues values = AnalyzerSettings(u"astm"_s);
        if (row.configuredExams) {
            values.analyzer.AddExam(10, u"Glicose"_s, u"GLU"_s);
        }
        config.Publish(values);
        TClient client(config, database->db.get(), dbLock, log.Function());
        client.mainBuffer = {kHostHeader, row.query, u"L|1|N"_s};
        ASSERT_TRUE(database->db->IsOK(false));
        client.ProcessQuery();
        // An order that is not found also queues an answer, so all three rows expect one.
        EXPECT_EQ(client.outputBuffer.size(), 1);
        EXPECT_EQ(database->db->Connected(), row.connectedAfter);
        // The report models row leaves the connection open, and the database is shared. Closing it
        // here gives each row, and the next test, the same start.
        database->db->Disconnect();
    }
}

// Every line is logged with the database lock free, and the lock is free again
// when the answer is queued.
TEST_F(TClientQueryTest, DatabaseLockIsNeverHeldWhileLogging)
{
    TConfigValues values = AnalyzerSettings(u"astm"_s);
    // Debug mode logs the query texts as well, so the lines written around the database work are
    // covered too.
    values.debugMode = true;
    config.Publish(values);
    // Collects the offending lines instead of a flag, so a failure shows where in the processing
    // the lock was held.
    QStringList heldWhileLogging;
    TClient client(config, database->db.get(), dbLock, [&](const QString& pLine) {
        if (!dbLock.try_lock()) {
            heldWhileLogging.append(pLine);
            return;
        }
        dbLock.unlock();
    });
    // One identifier that is found and one that is not, so the log lines of both outcomes pass
    // through the callback.
    client.mainBuffer = {kHostHeader, u"Q|1|1000001\\9999999"_s, u"L|1|N"_s};
    client.ProcessQuery();
    EXPECT_EQ(heldWhileLogging, QStringList{});
    ASSERT_EQ(client.outputBuffer.size(), 1);
    EXPECT_TRUE(dbLock.try_lock());
    dbLock.unlock();
}

// Settings published while a message is being answered (the operator saving
// meanwhile) apply from the next message on.
TEST_F(TClientQueryTest, OneSnapshotOfTheSettingsPerMessage)
{
    config.Publish(AnalyzerSettings(u"astm"_s));
    // Differs from the published settings in dialect, analyzer code and exams. A client that read
    // any of these again halfway could give another header, other tests or no order at all.
    TConfigValues changed = AnalyzerSettings(u"miura"_s);
    changed.analyzer.corvelId = 4;
    changed.analyzer.AddExam(70, u"TSH"_s, u"TSH"_s);
    changed.debugMode = true;
    TClient client(config, database->db.get(), dbLock, [&](const QString& pLine) {
        // This line follows the order code in the log and precedes the order query, so the new
        // settings are in place before the database is asked. The identifier list has one entry,
        // so they are published once.
        if (pLine == u"-----"_s) {
            config.Publish(changed);
        }
    });
    client.mainBuffer = kQueryOf1000001;
    client.ProcessQuery();
    // The plain layout and the tests of the first settings, as if nothing had been published
    // meanwhile.
    const QList<QStringList> expected = {{
        kAnswerHeader,
        kPatient1000001,
        u"O|1|^1000001||CREA^^^^GLU||20260310|||||N||||||||||||||Q"_s,
        u"L|1|N"_s,
    }};
    EXPECT_EQ(client.outputBuffer, expected);
}

// Two query messages in one transmission: the first answer goes out in this
// transmission's reply, the second waits as a transmission of its own.
TEST_F(TClientQueryTest, EachQueryOfATransmissionGetsItsOwnAnswer)
{
    config.Publish(AnalyzerSettings(u"auto"_s));
    TClient client(config, database->db.get(), dbLock, log.Function());
    // Fills inputBuffer, the stage before mainBuffer: ProcessInputBuffer() has to separate the two
    // messages itself and have each one answered.
    client.inputBuffer = {u"H|\\^&|||Host^1|||||||P|1"_s,
                          u"Q|1|^1000001||||ALL"_s,
                          u"L|1|N"_s,
                          u"H|\\^&|||Host^1|||||||P|1"_s,
                          u"Q|1|^9999999||||ALL"_s,
                          u"L|1|N"_s};
    client.ProcessInputBuffer();
    const QList<QStringList> first = {{
        u"H|\\^&|||Host^1|||||||P|1|20261215"_s,
        u"P|1|||1000001|^JOAO DA SILVA SAUROS||19800517|M|||||^DR. JOSE ANTONIO CAR||||||||||||Ambulatório"_s,
        u"O|1|^1000001||CREA^^^^GLU||20260310|||||N||||||||||||||Q"_s,
        u"L|1|N"_s,
    }};
    // The nesting is transmissions, then messages, then lines: one waiting transmission with one
    // message of four lines. The first answer sits one level lower in outputBuffer because that
    // holds a single transmission.
    const QList<QList<QStringList>> queued = {{{
        u"H|\\^&|||Host^1|||||||P|1|20261215"_s,
        u"P|1"_s,
        u"O|1|9999999||||20261215102030|||||||||||||||||||Y"_s,
        u"L|1|N"_s,
    }}};
    EXPECT_EQ(client.outputBuffer, first);
    EXPECT_EQ(client.pendingSessions, queued);
    EXPECT_TRUE(client.mainBuffer.isEmpty());
    EXPECT_TRUE(client.inputBuffer.isEmpty());
}

// A database that cannot run the order query: no sample is answered as not
// found (the analyzer would run nothing on a sample that has orders). Nothing
// is answered for the message, which is dropped, and the reason is in the
// database log; the analyzer asks again.
TEST(TClientQueryDatabaseErrorTest, FailedOrderQueryAnswersNothing)
{
    // The statement alters this test's own database. The order query selects cpf_sex, so without
    // the column every order query fails, whatever the identifier.
    querytest::TQueryDatabase database({u"ALTER TABLE cpf_clientepessoafisica DROP cpf_sex"_s});
    ASSERT_TRUE(database.Ok()) << database.error.toStdString();
    querytest::TFixedDialectClock clock;
    TConfigJson config;
    std::mutex dbLock;
    linktest::TLogRecorder log;
    TClient client(config, database.db.get(), dbLock, log.Function());
    const QString failed = u"TClient.ProcessQuery() -> ERRO: o banco de dados não respondeu à consulta do pedido "
                           u"1000001 (detalhes em myDB.txt)"_s;
    // Both modes must stop in the same way; debug mode only adds log lines. The same client serves
    // both passes, which also shows that the first failure leaves it usable.
    for (const bool debugMode : {false, true}) {
        SCOPED_TRACE(debugMode ? "debug mode" : "normal mode");
        TConfigValues values = AnalyzerSettings(u"astm"_s);
        values.debugMode = debugMode;
        config.Publish(values);
        // Both identifiers are valid, but only the first is named in the expected error, because
        // the message is given up at the first failed query.
        client.mainBuffer = {kHostHeader, u"Q|1|1000001\\123456789012345678"_s, u"L|1|N"_s};
        client.ProcessQuery();
        // Take() instead of Lines(), so that the second pass counts only its own lines and the
        // count of one below holds again.
        const QStringList lines = log.Take();
        EXPECT_TRUE(client.outputBuffer.isEmpty());
        EXPECT_TRUE(client.mainBuffer.isEmpty());
        EXPECT_EQ(lines.count(failed), 1) << lines.join(u'\n').toStdString();
        // The shortened word matches both "não encontrado" of the answer lines and "não
        // encontrada", which debug mode writes for a missing sample.
        EXPECT_EQ(lines.filter(u"não encontrad"_s), QStringList()) << lines.join(u'\n').toStdString();
        EXPECT_FALSE(lines.contains(u"ASTM : Gerando resposta..."_s));
    }

    QFile databaseLog(database.LogFile());
    ASSERT_TRUE(databaseLog.open(QIODevice::ReadOnly));
    const QByteArray written = databaseLog.readAll();
    // Two failures for two passes: one failed query per message, so the second identifier is not
    // tried after the first has failed.
    EXPECT_EQ(written.count("TMyTransaction.Select() -> Erro:"), 2) << written.toStdString();
    EXPECT_TRUE(written.contains("CPF_SEX")) << written.toStdString();
}

// A tests query that cannot run must not pass for an order without tests:
// nothing is answered for the whole message, and the message is dropped.
TEST(TClientQueryDatabaseErrorTest, FailedTestsQueryAnswersNothing)
{
    // The order query does not use this table, only the tests query of the report models does. The
    // order is therefore found first, and the failure comes one step later.
    querytest::TQueryDatabase database({u"DROP TABLE are_atributosresultado"_s});
    ASSERT_TRUE(database.Ok()) << database.error.toStdString();
    TConfigJson config;
    config.Publish(AnalyzerSettings(u"astm"_s));
    std::mutex dbLock;
    linktest::TLogRecorder log;
    TClient client(config, database.db.get(), dbLock, log.Function());
    // The missing order comes first on purpose of order: by the time 1000001 fails, 9999999
    // already has a result, and even that must not be sent.
    client.mainBuffer = {kHostHeader, u"Q|1|9999999\\1000001"_s, u"L|1|N"_s};

    client.ProcessQuery();

    EXPECT_TRUE(client.outputBuffer.isEmpty());
    EXPECT_TRUE(client.mainBuffer.isEmpty());
    // No "não encontrado" line appears for 9999999, since the outcome lines are written only after
    // all identifiers have been looked up. The error names the internal key 101 instead of the
    // visible code. The extra parentheses keep the macro from splitting the list at its commas.
    EXPECT_EQ(log.Lines(),
              (QStringList{u""_s,
                           u"Código do pedido para busca: (9999999)"_s,
                           u"-----"_s,
                           u""_s,
                           u"Código do pedido para busca: (1000001)"_s,
                           u"-----"_s,
                           u"TClient.ProcessQuery() -> ERRO: a consulta dos exames do pedido 101 falhou (detalhes em "
                           u"myDB.txt)"_s}));
}

// Names each test after its row, as in Table/TClientQueryTest.AnswersTheWholeMessage/NotFound, so
// a single row can be picked with a filter and keeps its name when rows are moved. Only the TEST_P
// body is multiplied by the table; the TEST_F tests run once.
INSTANTIATE_TEST_SUITE_P(Table, TClientQueryTest, ::testing::ValuesIn(kQueryCases), [](const auto& pInfo) {
    return std::string(pInfo.param.name);
});

}  // namespace
