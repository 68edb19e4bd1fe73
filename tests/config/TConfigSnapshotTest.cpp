/*
 * Stress-tests one shared configuration object: the main thread publishes and saves numbered
 * generations while several threads take snapshots and another keeps loading the file from disk. A
 * checker needs no shared expected value: it takes corvelId from what it got, rebuilds that
 * generation and compares the two. The threads count mismatches in an atomic, which is asserted
 * after they have joined.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "ConfigPrinters.h"
#include "QtPrinters.h"
#include "config/TConfigJson.h"

namespace {

// Every field of generation g is derived from g, so a reader can tell a mix of
// two publications from a whole one.
TConfigValues Generation(int pGeneration)
{
    TConfigValues values;
    const QString tag = QString::number(pGeneration);
    values.adminPassword = QStringLiteral("hash-") + tag;
    values.myDBInfo.password = tag;
    values.analyzer.name = QStringLiteral("Analisador ") + tag;
    values.analyzer.corvelId = pGeneration;
    values.analyzer.directoryToResults = QStringLiteral("/resultados/") + tag;
    // Runs pGeneration % 7 + 1 times, so the exam count changes between neighbours: generation 9
    // adds 3 exams, and their CSV holds 2 commas.
    for (int i = 0; i <= pGeneration % 7; ++i) {
        values.analyzer.AddExam(pGeneration, tag, QStringLiteral("A%1;B%1").arg(pGeneration));
    }
    values.tcpServer.port = 1000 + pGeneration;
    values.tcpServer.encoding = pGeneration % 2 == 0 ? 20 : 40;
    values.debugMode = pGeneration % 2 == 1;
    values.dbReconnectInterval = 5 + pGeneration;
    return values;
}

TEST(TConfigSnapshotTest, ReadersSeeWholePublicationsWhileTheWindowSaves)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("quillon.json"));
    TConfigJson config(path);
    // Published before the readers start, so the lowest generation they can meet is 1.
    config.Publish(Generation(1));

    constexpr int kGenerations = 150;
    constexpr int kReaders = 3;
    std::atomic<bool> done{false};
    std::atomic<int> mismatches{0};
    std::atomic<long> reads{0};

    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            int last = 0;
            while (!done.load()) {
                // One snapshot per operation, as a connection thread takes it.
                const std::shared_ptr<const TConfigValues> values = config.Snapshot();
                const int generation = values->analyzer.corvelId;
                // The last two tests catch a reader going back to an older generation and an exam
                // list whose length belongs to another one.
                if (*values != Generation(generation) || generation < last
                    || values->analyzer.GetExamIdsAsCsv().count(u',') != generation % 7) {
                    mismatches.fetch_add(1);
                }
                last = generation;
                reads.fetch_add(1);
            }
        });
    }
    // Another process may read the file at any time: it always finds a whole file.
    std::thread fileReader([&] {
        while (!done.load()) {
            try {
                const TConfigJson copy(path);
                const int generation = copy.Snapshot()->analyzer.corvelId;
                // corvelId 0 is let through because the first saved generation is 2; before that
                // Save the file holds none to compare with.
                if (generation != 0 && *copy.Snapshot() != Generation(generation)) {
                    mismatches.fetch_add(1);
                }
            } catch (const EConfigError& e) {
                // Caught here because an exception leaving a thread's function would end the whole
                // process.
                ADD_FAILURE() << e.what();
                mismatches.fetch_add(1);
            }
        }
    });

    for (int g = 2; g <= kGenerations; ++g) {
        config.Publish(Generation(g));
        config.Save();
    }
    // Must come before the joins, since the loops end only on this flag.
    done.store(true);
    for (std::thread& t : readers) {
        t.join();
    }
    fileReader.join();

    EXPECT_EQ(mismatches.load(), 0);
    // With no reads at all, zero mismatches would prove nothing.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(*TConfigJson(path).Snapshot(), Generation(kGenerations));
}

}  // namespace
