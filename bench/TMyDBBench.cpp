// The order query of host query processing through TMyDB::Select against the
// same work done with bare client-library calls, on the LIS test database:
// the floor is the client library's own calls (attach, prepare, execute,
// fetch every row, free) with nothing of ours around them. The engine answers
// the query from indexes (the unique idx_ped_cod_vis for the order, the keys
// for the joins), so its share is small and steady; the report gives our own
// client-side time as the difference in microseconds per query, beside the
// ratio, which the engine's share would hide. Both sides interleaved in one run.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include "BenchSupport.h"
#include "TBareClient.h"
#include "TLisTestDatabase.h"
#include "db/TDataSet.h"
#include "db/TMyDB.h"

namespace {

QTemporaryDir* benchDir = nullptr;
QString databasePath;

const QByteArray kOrderQuery =
    " select distinct   ped.ped_cod,   ped.ped_dat,   ped.ped_urg,   cli.cli_cod,   cli.cli_nom,   cpf.cpf_dta_nas,   "
    "cpf.cpf_sex,   mat.mat_cod,   mat.mat_dsc,   med.med_nom,   grp.grp_dsc from   ped_pedidos ped   join "
    "cli_clientes cli on cli.cli_cod = ped.cli_cod   join cpf_clientepessoafisica cpf on cpf.cli_cod = cli.cli_cod   "
    "join exp_examespedidos exp on exp.ped_cod = ped.ped_cod   join mat_material mat on mat.mat_cod = exp.mat_cod   "
    "left join med_medicos med on med.med_cod = ped.med_cod   join grp_grupos grp on grp.grp_cod = ped.grp_cod where "
    "  ped.ped_cod_vis = '1000001' and   (exp.exp_tpo is null or exp.exp_tpo in (1, 2)) and exp.exa_cod in "
    "(10,20,30,60)";

void BareKeepConnected(benchmark::State& state)
{
    TBareClient client(databasePath);
    client.Attach();
    for (auto _ : state) {
        benchmark::DoNotOptimize(client.Select(kOrderQuery));
    }
}

void MyDBKeepConnected(benchmark::State& state)
{
    TMyDB db(TLisTestDatabase::EmbeddedInfo(databasePath), QStringLiteral("myDB.txt"), benchDir->path());
    for (auto _ : state) {
        std::unique_ptr<TDataSet> rows = db.Select(QString::fromLatin1(kOrderQuery), true);
        benchmark::DoNotOptimize(rows->RecordCount());
    }
}

// As host query processing runs it: connect, query, disconnect.
void BareReconnecting(benchmark::State& state)
{
    TBareClient client(databasePath);
    for (auto _ : state) {
        client.Attach();
        benchmark::DoNotOptimize(client.Select(kOrderQuery));
        client.Detach();
    }
}

void MyDBReconnecting(benchmark::State& state)
{
    TMyDB db(TLisTestDatabase::EmbeddedInfo(databasePath), QStringLiteral("myDB.txt"), benchDir->path());
    for (auto _ : state) {
        std::unique_ptr<TDataSet> rows = db.Select(QString::fromLatin1(kOrderQuery), false);
        benchmark::DoNotOptimize(rows->RecordCount());
    }
}

BENCHMARK(BareKeepConnected)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(MyDBKeepConnected)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BareReconnecting)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(MyDBReconnecting)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchDir = new QTemporaryDir();
    databasePath = benchDir->filePath(QStringLiteral("lis.fdb"));
    {
        TMyDB builder(TLisTestDatabase::EmbeddedInfo(databasePath), QStringLiteral("myDB.txt"), benchDir->path());
        QString error;
        if (!TLisTestDatabase::Build(builder, error)) {
            std::fprintf(stderr, "cannot build the LIS database: %s\n", qPrintable(error));
            return EXIT_FAILURE;
        }
    }
    // Without forced writes every transaction would wait for the disk, which
    // would hide the work of the client side that is measured here. The first
    // attachment also loads the engine: it stays out of the figures.
    {
        TBareClient asyncWrites(databasePath, true);
        asyncWrites.Attach();
    }
    using benchsupport::TRatio;
    benchsupport::RunWithRatios(
        argc,
        argv,
        {
            {"kept connection, TMyDB / bare calls", "MyDBKeepConnected", {"BareKeepConnected"}, TRatio::TKind::Time},
            {"kept connection, our own time per query",
             "MyDBKeepConnected",
             {"BareKeepConnected"},
             TRatio::TKind::Difference},
            {"reconnecting, TMyDB / bare calls", "MyDBReconnecting", {"BareReconnecting"}, TRatio::TKind::Time},
            {"reconnecting, our own time per query",
             "MyDBReconnecting",
             {"BareReconnecting"},
             TRatio::TKind::Difference},
        });
    delete benchDir;
    return EXIT_SUCCESS;
}
