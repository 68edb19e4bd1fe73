#include <algorithm>
#include <string>

#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <gtest/gtest.h>

#include "FuzzTargets.h"
#include "QtPrinters.h"

// Every input kept for one fuzz target (its seeds and the inputs of past
// findings) through the target's body. An input passes when it neither
// crashes nor breaks a property of the target.

namespace {

std::string gCurrentInput;

void RecordFailure(const std::string& pWhat)
{
    ADD_FAILURE() << gCurrentInput << ": " << pWhat;
}

TEST(FuzzReplayTest, KeptInputs)
{
    const auto* target = std::find_if(quillonfuzz::kFuzzTargets.begin(),
                                      quillonfuzz::kFuzzTargets.end(),
                                      [](const auto& pTarget) { return pTarget.name == QUILLON_FUZZ_TARGET; });
    ASSERT_NE(target, quillonfuzz::kFuzzTargets.end());
    const QString folder = QStringLiteral(QUILLON_TEST_DATA_DIR "/fuzz/" QUILLON_FUZZ_TARGET);
    ASSERT_TRUE(QDir(folder).exists()) << folder.toStdString();

    quillonfuzz::SetFailureHandler(RecordFailure);
    int replayed = 0;
    QDirIterator files(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        const QByteArray bytes = file.readAll();
        gCurrentInput = QDir(folder).relativeFilePath(path).toStdString();
        SCOPED_TRACE(gCurrentInput);
        target->run(reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size()));
        ++replayed;
    }
    quillonfuzz::SetFailureHandler(nullptr);
    EXPECT_GT(replayed, 0) << "no input under " << folder.toStdString();
}

}  // namespace
