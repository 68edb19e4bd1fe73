#pragma once

#include <chrono>
#include <functional>

#include <QByteArray>
#include <QString>

class TConfigJson;

// The result messages stored in the last kWindow, for each results folder: a
// digest of each message's file bytes (SHA-256 and size), where it went and
// when, by the wall clock. An analyzer that missed our acknowledgement of the
// last frame sends the whole message again, often on a new connection; a
// message identical to one stored within kWindow is acknowledged without a
// second file. What the program stored before a restart is learnt, at the first
// use of a results folder in this process, from the result files and this
// configuration's spooled files modified within kWindow. The earlier file need
// not exist any more: an importer may have taken it away, the result was
// stored.
//
// One copy per process, safe from any thread: connection threads store, the
// main thread delivers the spool. The lock is held for lookups only, never
// while a file is read or a line logged. Nothing throws; a folder that cannot
// be read teaches nothing, and the message is then stored as any other.
class TRecentResults final
{
public:
    using TLogFunction = std::function<void(const QString&)>;

    // How long a stored message counts as a repeat's original, its end
    // included.
    static constexpr std::chrono::minutes kWindow{10};
    // Larger files are not read when a folder is first used.
    static constexpr qint64 kMaxIndexedBytes = 4 * 1024 * 1024;
    // How long a copy waits for an identical message that another connection
    // is still storing before it is stored itself.
    static constexpr std::chrono::seconds kWaitForStore{10};

    // The storing of one message, from Begin to Stored. Going out of scope
    // without Stored (a save that failed) lets an identical message waiting
    // for this one be stored instead. Used by one thread; movable only.
    class TStoring final
    {
    public:
        TStoring(TStoring&& pOther) noexcept;
        TStoring& operator=(TStoring&&) = delete;
        TStoring(const TStoring&) = delete;
        TStoring& operator=(const TStoring&) = delete;
        ~TStoring();

        // The file of an identical message stored within kWindow: the message
        // is not to be stored again. Empty when it is to be stored.
        const QString& EarlierPath() const { return earlierPath; }
        // Remembers the message as stored at pPath (a result file or a spooled
        // file).
        void Stored(const QString& pPath);

    private:
        friend class TRecentResults;
        TStoring(QString pFolder, QByteArray pKey, bool pClaimed, QString pEarlierPath);

        QString folder;
        QByteArray key;
        bool claimed = false;  // whether identical copies wait for this one
        QString earlierPath;
    };

    TRecentResults() = delete;

    // Looks pContent up among the messages stored in pConfig's results folder.
    // While another connection stores the same bytes, logs so and waits for it
    // (kWaitForStore at most): its outcome decides.
    static TStoring Begin(const TConfigJson& pConfig, const QByteArray& pContent, const TLogFunction& pDoLog);

    // Remembers pContent as stored at pPath for the results folder pDirectory
    // (a folder setting's directory, as TResultFile::DirectoryFromSetting
    // gives): for a spooled message delivered there.
    static void Remember(const QString& pDirectory, const QByteArray& pContent, const QString& pPath);

    // Forgets every message and every folder, as a new process would; for
    // tests.
    static void Forget();
    // The messages remembered, in all folders; for tests.
    static qsizetype Count();
};
