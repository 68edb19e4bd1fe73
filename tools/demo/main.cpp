// quillon-demo: a demonstration LIS database and a configuration that uses it,
// for trying Quillon without a laboratory's database server.

#include <cstdio>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "config/TConfigJson.h"
#include "context/TGlobal.h"
#include "db/TFirebirdLock.h"
#include "db/TMyDB.h"
#include "db/TSqlScript.h"

namespace {

constexpr int kAnalyzerCode = 1;  // apa_cod of the demo analyzer in demo-data.sql

void Print(std::FILE* pStream, const QString& pText)
{
    // The UTF-8 bytes are a temporary that lives until the end of the whole expression, long
    // enough for fputs.
    std::fputs((pText + u'\n').toUtf8().constData(), pStream);
}

// Builds the database under a temporary name and renames it when complete, so
// that a failed run never leaves a half-filled file to be reused later.
bool CreateDatabase(const QString& pPath, const QString& pLogFolder, QString& pError)
{
    const QString partial = pPath + QStringLiteral(".part");
    // An interrupted run can leave its partial file behind, and the build has to start without it.
    QFile::remove(partial);
    bool built = false;
    {
        // The block ends the life of the connection object before the file is renamed or removed
        // below. Disconnect runs whether or not the scripts succeeded.
        TMyDB db(TMyDBInfo{QStringLiteral("/3050"), partial, QStringLiteral("SYSDBA"), QString()},
                 QStringLiteral("myDB.txt"),
                 pLogFolder);
        built = TSqlScript::CreateDatabase(
            db, {QStringLiteral(":/demo/schema.sql"), QStringLiteral(":/demo/demo-data.sql")}, pError);
        db.Disconnect();
    }
    if (!built) {
        QFile::remove(partial);
        return false;
    }
    // QFile::rename does not overwrite: if a file with the final name has appeared meanwhile, the
    // rename fails, that file stays and the partial one is dropped.
    if (!QFile::rename(partial, pPath)) {
        pError = QStringLiteral("cannot rename %1 to %2").arg(partial, pPath);
        QFile::remove(partial);
        return false;
    }
    return true;
}

// Changes a copy of the new configuration's snapshot, publishes it whole and then saves it, so
// settings not named here keep the values a new configuration starts with. The caller has to
// handle EConfigError.
void WriteConfiguration(const QString& pFileName, const QString& pDatabase, const QString& pResults, int pPort)
{
    TConfigJson config(pFileName);  // a new file, without an administrator password
    TConfigValues values = *config.Snapshot();
    // An empty host: the embedded engine opens the file, no server needed.
    values.myDBInfo = TMyDBInfo{QStringLiteral("/3050"), pDatabase, QStringLiteral("SYSDBA"), QString()};
    values.analyzer.name = QStringLiteral("Bioquímica Demonstração");
    values.analyzer.corvelId = kAnalyzerCode;
    values.analyzer.directoryToResults = pResults;
    values.tcpServer.port = pPort;
    values.activeServerOnStart = true;
    config.Publish(values);
    config.Save();
}

}  // namespace

// Returns 2 for a faulty command line, 1 when a folder, the database or the configuration cannot
// be created, and 0 otherwise. The database and the configuration are each created only if absent,
// so a second run with the same arguments keeps both.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quillon-demo"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QUILLON_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Cria, se ainda não existirem, um banco de dados LIS de demonstração (Firebird embarcado)\n"
                       "e a configuração quillon.json que o usa, para o quillon instalado na mesma pasta."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption dirOption(
        QStringLiteral("dir"), QStringLiteral("Pasta do quillon e da demonstração."), QStringLiteral("pasta"));
    const QCommandLineOption portOption(QStringLiteral("port"),
                                        QStringLiteral("Porta TCP do servidor (6000)."),
                                        QStringLiteral("porta"),
                                        QStringLiteral("6000"));
    const QCommandLineOption configOption(
        QStringLiteral("config"),
        QStringLiteral("Arquivo de configuração (padrão: <pasta>/quillon.json, ao lado do executável quillon)."),
        QStringLiteral("arquivo"));
    parser.addOptions({dirOption, portOption, configOption});
    // parse, unlike process, neither prints nor exits, so faults can be reported through Print
    // with exit code 2. In return, help and version have to be handled by hand below.
    if (!parser.parse(QCoreApplication::arguments())) {
        Print(stderr, parser.errorText());
        return 2;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        // showHelp and showVersion end the process and do not return.
        parser.showHelp(0);
    }
    if (parser.isSet(QStringLiteral("version"))) {
        parser.showVersion();
    }
    // Tested after help and version, so that both work without the folder option.
    if (!parser.isSet(dirOption) || !parser.positionalArguments().isEmpty()) {
        Print(stderr, QStringLiteral("Uso: quillon-demo --dir <pasta> [--port N] [--config <arquivo>]"));
        return 2;
    }
    bool portOk = false;
    const int port = parser.value(portOption).toInt(&portOk);
    // A text that is no number clears portOk, while 70000 parses well and is stopped by the upper
    // limit. The default 6000 takes the same path.
    if (!portOk || port < 1 || port > 65535) {
        Print(stderr,
              QStringLiteral("Porta inválida: %1. Informe um número de 1 a 65535.").arg(parser.value(portOption)));
        return 2;
    }

    // Made absolute because the paths built from it are stored in the configuration, where a
    // relative one would depend on the working directory of whoever reads it.
    const QString folder = QFileInfo(parser.value(dirOption)).absoluteFilePath();
    const QString logFolder = folder + QStringLiteral("/logs");
    const QString results = folder + QStringLiteral("/resultados");
    const QString database = folder + QStringLiteral("/lis-demo.fdb");
    const QString configFile = parser.isSet(configOption) ? QFileInfo(parser.value(configOption)).absoluteFilePath()
                                                          : folder + QStringLiteral("/quillon.json");
    // mkpath creates missing parents and also succeeds for a folder that already exists, so
    // repeated runs pass through here.
    for (const QString& path : {folder, logFolder, results}) {
        if (!QDir().mkpath(path)) {
            Print(stderr, QStringLiteral("Não foi possível criar a pasta %1").arg(path));
            return 1;
        }
    }

    // Existence is enough to count as complete, since CreateDatabase gives a file this name only
    // once it is filled. The file is not opened or compared with the scripts.
    if (QFileInfo::exists(database)) {
        Print(stdout, QStringLiteral("Banco de dados existente mantido: %1").arg(database));
    } else {
        QString error;
        TFirebirdLock::Arrange(error);
        // A fault with the lock folder is only a warning: the creation is tried all the same and
        // decides whether the run goes on.
        if (!error.isEmpty()) {
            Print(stderr, QStringLiteral("[AVISO] Pasta de travas do Firebird: %1").arg(error));
        }
        if (!CreateDatabase(database, logFolder, error)) {
            Print(stderr, QStringLiteral("Não foi possível criar o banco de dados %1: %2").arg(database, error));
            return 1;
        }
        Print(stdout, QStringLiteral("Banco de dados de demonstração criado: %1").arg(database));
    }

    // Decided apart from the database, so deleting one of the two files recreates just that one.
    // The port option takes effect only when the configuration is written here.
    if (QFileInfo::exists(configFile)) {
        Print(stdout, QStringLiteral("Configuração existente mantida: %1").arg(configFile));
    } else {
        try {
            WriteConfiguration(configFile, database, results, port);
        } catch (const EConfigError& error) {
            Print(stderr, error.Message());
            return 1;
        }
        Print(stdout,
              QStringLiteral("Configuração criada: %1 (porta %2, resultados em %3)")
                  .arg(configFile, QString::number(port), results));
    }
    return 0;
}
