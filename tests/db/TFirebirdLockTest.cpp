/*
 * Checks the rule that picks the Firebird lock folder, mostly by running it twice: once through
 * TFirebirdLock in this process and once through the shell functions in a bash child. The tests
 * build folders, files and links in a temporary directory, set environment variables, and compare
 * exit codes, printed paths and the resulting FIREBIRD_LOCK. The child inherits this process's
 * environment, so variables must be set before RunScript is called, and both sides then start from
 * the same values. Several expectations depend on who runs the tests, because root and ordinary
 * users get different answers.
 */
#include <optional>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "QtPrinters.h"
#include "db/TFirebirdLock.h"

// Where the embedded engine may keep its lock and shared-memory files: never in
// a folder that another user made or can write to. The shell scripts that open
// database files (scripts/lib/firebird-lock.sh) must choose the same folder.

namespace {

using namespace Qt::Literals::StringLiterals;

// Sets or unsets environment variables for one scope, and puts back what was
// there: the rows below change what both rules read.
class TScopedEnvironment
{
public:
    // An empty optional unsets the variable, while an empty string sets it to an empty value; the
    // rows test these as separate cases.
    void Set(const char* pName, const std::optional<QString>& pValue)
    {
        // Only the first Set of a name records the old value. A second Set in the same scope would
        // otherwise save the value put there by the first, and the destructor would restore that
        // one.
        if (!saved.contains(pName)) {
            saved.push_back(pName);
            previous.push_back(qEnvironmentVariableIsSet(pName) ? std::optional<QByteArray>(qgetenv(pName))
                                                                : std::nullopt);
        }
        if (pValue) {
            qputenv(pName, QFile::encodeName(*pValue));
        } else {
            qunsetenv(pName);
        }
    }
    ~TScopedEnvironment()
    {
        for (qsizetype i = saved.size() - 1; i >= 0; --i) {
            if (previous[static_cast<size_t>(i)]) {
                qputenv(saved.at(i), *previous[static_cast<size_t>(i)]);
            } else {
                qunsetenv(saved.at(i));
            }
        }
    }

private:
    // Runs parallel to previous: entry i there is the old value of name i here, with nullopt for a
    // variable that was not set. Both must grow together.
    QList<QByteArray> saved;
    std::vector<std::optional<QByteArray>> previous;
};

struct TScriptResult
{
    // Stays -1 when bash did not start, timed out or crashed. A normal exit gives 0 to 255, so -1
    // can't be mistaken for an answer of the script.
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs pCall (with pArguments as $1...) in bash after sourcing the script,
// with this process's environment.
TScriptResult RunScript(const QString& pCall, const QStringList& pArguments = {})
{
    QProcess bash;
    // With -c, bash takes the first argument after the command string as $0 and the next ones as
    // $1 onwards. The script path thus travels as $0 and needs no quoting inside the command.
    // Because of the &&, a failed source skips the call and its status becomes the exit code.
    bash.start(QStringLiteral("bash"),
               QStringList{QStringLiteral("-c"),
                           QStringLiteral("source \"$0\" && ") + pCall,
                           QStringLiteral(QUILLON_FIREBIRD_LOCK_SCRIPT)}
                   + pArguments);
    TScriptResult result;
    // Also false when bash could not be started at all. ADD_FAILURE does not stop the test, so the
    // caller carries on with the default result.
    if (!bash.waitForFinished(60000) || bash.exitStatus() != QProcess::NormalExit) {
        ADD_FAILURE() << "bash did not end: " << bash.readAllStandardError().toStdString();
        bash.kill();
        // Waits for the killed child to be gone before the QProcess is destroyed.
        bash.waitForFinished(10000);
        return result;
    }
    result.exitCode = bash.exitCode();
    // Trimming drops the newline that echo adds, so the output can be compared directly with a
    // path.
    result.out = QString::fromLocal8Bit(bash.readAllStandardOutput()).trimmed();
    result.err = QString::fromLocal8Bit(bash.readAllStandardError());
    return result;
}

// A folder pName in pRoot with the mode pMode.
QString MakeFolder(const QTemporaryDir& pRoot, const char* pName, mode_t pMode)
{
    const QString path = pRoot.filePath(QString::fromLatin1(pName));
    EXPECT_TRUE(QDir().mkdir(path));
    // The mode given to mkdir is cut down by the umask, so chmod sets it exactly, including the
    // sticky bit of 01777.
    EXPECT_EQ(::chmod(QFile::encodeName(path).constData(), pMode), 0);
    return path;
}

// Resolves links and dots. The result is empty for a path that does not exist, so the folder has
// to be there first.
QString Canonical(const QString& pPath)
{
    return QFileInfo(pPath).canonicalFilePath();
}

TEST(TFirebirdLockTest, OnlyAFolderOfTheSystemClosedToOthersIsUsable)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const auto make = [&root](const char* pName, mode_t pMode) { return MakeFolder(root, pName, pMode); };
    const QString open = make("open", 0777);
    const QString sticky = make("sticky", 01777);
    const QString closed = make("closed", 0770);
    const QString file = root.filePath(QStringLiteral("file"));
    // Opening for writing creates an empty file, and the temporary QFile closes it at the end of
    // the statement.
    QFile(file).open(QIODevice::WriteOnly);
    const QString link = root.filePath(QStringLiteral("link"));
    ASSERT_EQ(::symlink(QFile::encodeName(closed).constData(), QFile::encodeName(link).constData()), 0);

    EXPECT_FALSE(TFirebirdLock::Usable(open));
    EXPECT_FALSE(TFirebirdLock::Usable(sticky));
    EXPECT_FALSE(TFirebirdLock::Usable(file));
    // The link leads to the closed folder, which is usable for root. When root runs this, the
    // refusal therefore comes from the link itself and not from its target.
    EXPECT_FALSE(TFirebirdLock::Usable(link));
    // A closed folder of this user's is the system's only when this user is root.
    EXPECT_EQ(TFirebirdLock::Usable(closed), ::geteuid() == 0);
    EXPECT_EQ(TFirebirdLock::Usable(root.filePath(QStringLiteral("missing"))), ::geteuid() == 0);
}

TEST(TFirebirdLockTest, TheScriptsFindTheSameFoldersUsable)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const auto make = [&root](const char* pName, mode_t pMode) { return MakeFolder(root, pName, pMode); };
    // The order matters: the link below takes its target from index 2, the closed folder. Mode
    // 0300 lets the owner enter and write but not list.
    QStringList folders = {
        make("open", 0777), make("sticky", 01777), make("closed", 0770), make("group", 0775), make("unreadable", 0300)};
    const QString file = root.filePath(QStringLiteral("file"));
    QFile(file).open(QIODevice::WriteOnly);
    const QString link = root.filePath(QStringLiteral("link"));
    ASSERT_EQ(::symlink(QFile::encodeName(folders.at(2)).constData(), QFile::encodeName(link).constData()), 0);
    const QString dangling = root.filePath(QStringLiteral("dangling"));
    // The target is relative to the link's own folder, and nothing named "missing" is ever created
    // there.
    ASSERT_EQ(::symlink("missing", QFile::encodeName(dangling).constData()), 0);
    folders << file << link << dangling << root.filePath(QStringLiteral("missing"))
            << root.filePath(QStringLiteral("file/below")) << TFirebirdLock::kDefaultFolder << QStringLiteral("/")
            << QStringLiteral("/tmp") << QStringLiteral("/etc/passwd");
    // A folder of the firebird user's, as the packaged server makes its own.
    const passwd* firebird = ::getpwnam("firebird");
    // Only root can give a folder to another user, so these two cases are left out for everyone
    // else and where there is no such account.
    if (::geteuid() == 0 && firebird != nullptr) {
        for (const mode_t mode : {mode_t{0770}, mode_t{0777}}) {
            const QString path = make(mode == 0770 ? "firebirds" : "firebirds-open", mode);
            ASSERT_EQ(::chown(QFile::encodeName(path).constData(), firebird->pw_uid, firebird->pw_gid), 0);
            folders << path;
        }
    }

    // No expected value is stated here; the two rules only have to agree. This lets the list hold
    // system paths whose answer differs between machines and users.
    for (const QString& folder : folders) {
        SCOPED_TRACE(folder.toStdString());
        const TScriptResult script = RunScript(QStringLiteral("firebird_lock_usable \"$1\""), {folder});
        EXPECT_EQ(script.exitCode == 0, TFirebirdLock::Usable(folder)) << script.err.toStdString();
    }
}

TEST(TFirebirdLockTest, TheScriptsChooseTheSamePrivateFolder)
{
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    // The temporary directory may itself lie behind a link. The rules are expected to return
    // resolved paths, so the expected strings are built from a resolved base.
    const QString base = Canonical(scratch.path());
    const QString runtime = base + QStringLiteral("/runtime");
    const QString temp = base + QStringLiteral("/temp");
    ASSERT_TRUE(QDir().mkdir(runtime));
    ASSERT_TRUE(QDir().mkdir(temp));
    const QString tempLink = base + QStringLiteral("/temp-link");
    ASSERT_EQ(::symlink("temp", QFile::encodeName(tempLink).constData()), 0);
    const QString file = base + QStringLiteral("/file");
    QFile(file).open(QIODevice::WriteOnly);
    const QString uid = QString::number(::geteuid());
    const QString systemTemp = Canonical(QStringLiteral("/tmp"));

    struct TRow
    {
        const char* name;
        std::optional<QString> runtime;
        std::optional<QString> temp;
        QString expected;
    };
    // The runtime folder wins when it is an existing folder, and the name then has no suffix. When
    // it is unset, empty, missing or a file, TMPDIR is used, then /tmp, and the user id is
    // appended: for user 1000 with neither variable set to a value, /tmp/quillon-firebird-1000.
    // Loose spellings must come out resolved, so temp/../runtime gives runtime/quillon-firebird.
    const TRow rows[] = {
        {.name = "runtime folder", .runtime = runtime, .temp = temp, .expected = runtime + u"/quillon-firebird"_s},
        {.name = "runtime folder written loosely",
         .runtime = base + u"//runtime/./"_s,
         .temp = std::nullopt,
         .expected = runtime + u"/quillon-firebird"_s},
        {.name = "runtime folder through a dot-dot",
         .runtime = temp + u"/../runtime"_s,
         .temp = std::nullopt,
         .expected = runtime + u"/quillon-firebird"_s},
        {.name = "no runtime folder",
         .runtime = std::nullopt,
         .temp = temp,
         .expected = temp + u"/quillon-firebird-"_s + uid},
        {.name = "empty runtime folder",
         .runtime = QString(),
         .temp = std::nullopt,
         .expected = systemTemp + u"/quillon-firebird-"_s + uid},
        {.name = "runtime folder missing",
         .runtime = base + u"/missing"_s,
         .temp = temp,
         .expected = temp + u"/quillon-firebird-"_s + uid},
        {.name = "runtime folder a file",
         .runtime = file,
         .temp = temp,
         .expected = temp + u"/quillon-firebird-"_s + uid},
        {.name = "temporary folder through a link",
         .runtime = std::nullopt,
         .temp = tempLink + u"/"_s,
         .expected = temp + u"/quillon-firebird-"_s + uid},
        {.name = "empty temporary folder",
         .runtime = std::nullopt,
         .temp = QString(),
         .expected = systemTemp + u"/quillon-firebird-"_s + uid},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Made anew for each row, so the old values are back before the next row starts.
        TScopedEnvironment environment;
        environment.Set("XDG_RUNTIME_DIR", row.runtime);
        environment.Set("TMPDIR", row.temp);
        const TScriptResult script = RunScript(QStringLiteral("firebird_lock_private_folder"));
        EXPECT_EQ(script.exitCode, 0) << script.err.toStdString();
        EXPECT_EQ(TFirebirdLock::PrivateFolder(), row.expected);
        EXPECT_EQ(script.out, row.expected);
    }
}

TEST(TFirebirdLockTest, TheScriptsArrangeTheSameFolder)
{
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    const QString base = Canonical(scratch.path());
    const QString fresh = base + QStringLiteral("/fresh");
    const QString open = base + QStringLiteral("/open");
    const QString taken = base + QStringLiteral("/taken");
    for (const QString& folder : {fresh, open, taken}) {
        ASSERT_TRUE(QDir().mkdir(folder));
    }
    ASSERT_TRUE(QDir().mkdir(open + QStringLiteral("/quillon-firebird")));
    // Starts with 0755, readable by others, so that the mode check at the end of the loop shows it
    // was narrowed to 0700.
    ASSERT_EQ(::chmod(QFile::encodeName(open + QStringLiteral("/quillon-firebird")).constData(), 0755), 0);
    QFile(taken + QStringLiteral("/quillon-firebird")).open(QIODevice::WriteOnly);
    // The engine's default folder decides whether a private one is made at
    // all: for root or a member of group firebird both rules leave it be.
    const bool privateFolder = !TFirebirdLock::Usable(TFirebirdLock::kDefaultFolder);

    struct TRow
    {
        const char* name;
        std::optional<QString> given;
        QString runtime;
        bool ok;
        QString expected;
    };
    // The rows run in order and share folders: "made" creates the folder in fresh that "made
    // before" then finds. An empty expected value means FIREBIRD_LOCK ends up unset or empty. In
    // "taken by a file" arranging fails only if a private folder is needed, hence ok is the
    // opposite of privateFolder.
    const TRow rows[] = {
        {.name = "given",
         .given = QStringLiteral("/somewhere/given"),
         .runtime = fresh,
         .ok = true,
         .expected = QStringLiteral("/somewhere/given")},
        {.name = "made",
         .given = std::nullopt,
         .runtime = fresh,
         .ok = true,
         .expected = privateFolder ? fresh + u"/quillon-firebird"_s : QString()},
        {.name = "made before",
         .given = std::nullopt,
         .runtime = fresh,
         .ok = true,
         .expected = privateFolder ? fresh + u"/quillon-firebird"_s : QString()},
        {.name = "closed to others",
         .given = std::nullopt,
         .runtime = open,
         .ok = true,
         .expected = privateFolder ? open + u"/quillon-firebird"_s : QString()},
        {.name = "taken by a file",
         .given = std::nullopt,
         .runtime = taken,
         .ok = !privateFolder,
         .expected = QString()},
        {.name = "empty given",
         .given = QString(),
         .runtime = fresh,
         .ok = true,
         .expected = privateFolder ? fresh + u"/quillon-firebird"_s : QString()},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        TScopedEnvironment environment;
        environment.Set("FIREBIRD_LOCK", row.given);
        environment.Set("XDG_RUNTIME_DIR", row.runtime);
        // The script first: the program's rule then meets what the script made.
        const TScriptResult script = RunScript(QStringLiteral("firebird_lock_arrange && echo \"${FIREBIRD_LOCK-}\""));
        // The script exports nothing back to this process, so Arrange below still starts from the
        // row's own FIREBIRD_LOCK. The echo runs only after a successful arrange, which is why the
        // output is compared only for rows that should succeed.
        EXPECT_EQ(script.exitCode == 0, row.ok) << script.err.toStdString();
        if (row.ok) {
            EXPECT_EQ(script.out, row.expected);
        }
        QString error;
        TFirebirdLock::Arrange(error);
        EXPECT_EQ(error.isEmpty(), row.ok) << error.toStdString();
        // Checked for failing rows too: there the variable must still be empty. A null string
        // equals an empty one, so unset and empty both match.
        EXPECT_EQ(qEnvironmentVariable("FIREBIRD_LOCK"), row.expected);
        // Skips rows without a private folder and the "given" row, whose path is never created. An
        // unset given differs from every string, so those rows are checked.
        if (!row.expected.isEmpty() && row.expected != row.given) {
            struct stat info
            {};
            ASSERT_EQ(::stat(QFile::encodeName(row.expected).constData(), &info), 0);
            // The mask drops the file type bits that st_mode also carries.
            EXPECT_EQ(info.st_mode & 0777, 0700u);
        }
    }
}

TEST(TFirebirdLockTest, AGivenLockFolderIsLeftAlone)
{
    const QByteArray previous = qgetenv("FIREBIRD_LOCK");
    // qgetenv returns an empty array both for an unset and for an empty variable, so this flag
    // decides whether to put the value back or unset it.
    const bool had = qEnvironmentVariableIsSet("FIREBIRD_LOCK");
    qputenv("FIREBIRD_LOCK", "/somewhere/given");
    QString error;
    // The checks are EXPECT and not ASSERT, because a fatal one would return before the variable
    // is restored below.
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
