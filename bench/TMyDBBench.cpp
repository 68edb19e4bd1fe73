// The order query of host query processing through TMyDB::Select against the
// same work done with bare client-library calls, on the LIS test database.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <firebird/Interface.h>

#include "TLisTestDatabase.h"
#include "db/TDataSet.h"
#include "db/TMyDB.h"

namespace {

QTemporaryDir* benchDir = nullptr;
QString databasePath;

const char* const kOrderQuery =
    " select distinct   ped.ped_cod,   ped.ped_dat,   ped.ped_urg,   cli.cli_cod,   cli.cli_nom,   cpf.cpf_dta_nas,   "
    "cpf.cpf_sex,   mat.mat_cod,   mat.mat_dsc,   med.med_nom,   grp.grp_dsc from   ped_pedidos ped   join "
    "cli_clientes cli on cli.cli_cod = ped.cli_cod   join cpf_clientepessoafisica cpf on cpf.cli_cod = cli.cli_cod   "
    "join exp_examespedidos exp on exp.ped_cod = ped.ped_cod   join mat_material mat on mat.mat_cod = exp.mat_cod   "
    "left join med_medicos med on med.med_cod = ped.med_cod   join grp_grupos grp on grp.grp_cod = ped.grp_cod where "
    "  ped.ped_cod_vis = '1000001' and   (exp.exp_tpo is null or exp.exp_tpo in (1, 2)) and exp.exa_cod in "
    "(10,20,30,60)";

// One full cycle with the bare C++ interface: (attach,) transaction, prepare,
// fetch every row into raw buffers, commit (, detach).
class TBareClient
{
public:
    explicit TBareClient(bool pAsyncWrites = false)
        : master(Firebird::fb_get_master_interface())
        , status(master->getStatus())
        , provider(master->getDispatcher())
    {
        Firebird::IXpbBuilder* dpb =
            master->getUtilInterface()->getXpbBuilder(&status, Firebird::IXpbBuilder::DPB, nullptr, 0);
        dpb->insertString(&status, isc_dpb_lc_ctype, "WIN1252");
        dpb->insertString(&status, isc_dpb_user_name, "SYSDBA");
        dpb->insertTag(&status, isc_dpb_utf8_filename);
        if (pAsyncWrites) {
            dpb->insertInt(&status, isc_dpb_force_write, 0);
        }
        dpbBytes.assign(dpb->getBuffer(&status), dpb->getBuffer(&status) + dpb->getBufferLength(&status));
        dpb->dispose();
        path = databasePath.toUtf8();
    }

    ~TBareClient()
    {
        Detach();
        provider->release();
        status.dispose();
    }

    void Attach()
    {
        attachment = provider->attachDatabase(
            &status, path.constData(), static_cast<unsigned>(dpbBytes.size()), dpbBytes.data());
    }

    void Detach()
    {
        if (attachment) {
            attachment->detach(&status);
            attachment = nullptr;
        }
    }

    size_t Cycle()
    {
        static const unsigned char tpb[] = {
            isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed, isc_tpb_rec_version, isc_tpb_nowait};
        Firebird::ITransaction* tra = attachment->startTransaction(&status, sizeof(tpb), tpb);
        Firebird::IStatement* statement =
            attachment->prepare(&status, tra, 0, kOrderQuery, 3, Firebird::IStatement::PREPARE_PREFETCH_METADATA);
        Firebird::IMessageMetadata* meta = statement->getOutputMetadata(&status);
        std::vector<unsigned char> buffer(meta->getMessageLength(&status));
        Firebird::IResultSet* cursor = statement->openCursor(&status, tra, nullptr, nullptr, meta, 0);
        std::vector<std::vector<unsigned char>> rows;
        while (cursor->fetchNext(&status, buffer.data()) == Firebird::IStatus::RESULT_OK) {
            rows.push_back(buffer);
        }
        cursor->close(&status);
        meta->release();
        statement->free(&status);
        tra->commit(&status);
        return rows.size();
    }

private:
    Firebird::IMaster* master;
    Firebird::ThrowStatusWrapper status;
    Firebird::IProvider* provider;
    Firebird::IAttachment* attachment = nullptr;
    std::vector<unsigned char> dpbBytes;
    QByteArray path;
};

void BareKeepConnected(benchmark::State& state)
{
    TBareClient client;
    client.Attach();
    for (auto _ : state) {
        benchmark::DoNotOptimize(client.Cycle());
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
    TBareClient client;
    for (auto _ : state) {
        client.Attach();
        benchmark::DoNotOptimize(client.Cycle());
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

BENCHMARK(BareKeepConnected)->Unit(benchmark::kMicrosecond);
BENCHMARK(MyDBKeepConnected)->Unit(benchmark::kMicrosecond);
BENCHMARK(BareReconnecting)->Unit(benchmark::kMicrosecond);
BENCHMARK(MyDBReconnecting)->Unit(benchmark::kMicrosecond);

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
        TBareClient asyncWrites(true);
        asyncWrites.Attach();
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete benchDir;
    return EXIT_SUCCESS;
}
