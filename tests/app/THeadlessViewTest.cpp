#include <csignal>
#include <cstdio>

#include <QByteArray>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "QtPrinters.h"
#include "THeadlessView.h"
#include "config/TConfigJson.h"

// The headless service's log view on a real pipe: the lines of a batch reach
// standard output together, once the batch is complete, and a reader that
// has gone ends only what is written there.

namespace {

using namespace Qt::Literals::StringLiterals;

class THeadlessViewTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
        out = fdopen(fds[1], "w");
        ASSERT_NE(out, nullptr);
    }
    void TearDown() override
    {
        if (out != nullptr) {
            std::fclose(out);
        }
        if (fds[0] >= 0) {
            close(fds[0]);
        }
    }

    // What the pipe holds now.
    QByteArray Available() const
    {
        QByteArray bytes;
        char buffer[4096];
        for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
            bytes.append(buffer, n);
        }
        return bytes;
    }

    int fds[2] = {-1, -1};
    std::FILE* out = nullptr;
    TConfigJson config;
};

TEST_F(THeadlessViewTest, WritesABatchOnceItIsComplete)
{
    THeadlessView view(config, out, stderr);
    view.AppendLogLine(u"<-- <ENQ>"_s);
    view.AppendLogLine(QString());
    view.AppendLogLine(u"*** Resultado SALVO: /tmp/ação.astm (5 linhas)"_s);
    EXPECT_EQ(view.LogLineCount(), 3);
    EXPECT_EQ(Available(), QByteArray());

    view.LogLinesDone();
    EXPECT_EQ(Available(), "<-- <ENQ>\n\n*** Resultado SALVO: /tmp/a\xC3\xA7\xC3\xA3o.astm (5 linhas)\n");

    // Nothing new: nothing written.
    view.LogLinesDone();
    EXPECT_EQ(Available(), QByteArray());
    view.AppendLogLine(u"---"_s);
    view.DeleteFirstLogLines(2);
    EXPECT_EQ(view.LogLineCount(), 2);
    view.LogLinesDone();
    EXPECT_EQ(Available(), "---\n");
}

TEST_F(THeadlessViewTest, LinesLeftAtTheEndAreWritten)
{
    {
        THeadlessView view(config, out, stderr);
        view.AppendLogLine(u"Servidor parado."_s);
    }
    EXPECT_EQ(Available(), "Servidor parado.\n");
}

TEST_F(THeadlessViewTest, AReaderThatWentAwayEndsOnlyTheOutput)
{
    THeadlessView view(config, out, stderr);
    close(fds[0]);
    fds[0] = -1;
    // The pipe without a reader: EPIPE (the test ignores SIGPIPE, as the
    // program does).
    signal(SIGPIPE, SIG_IGN);
    view.AppendLogLine(u"primeira"_s);
    view.LogLinesDone();
    view.AppendLogLine(u"segunda"_s);
    view.LogLinesDone();
    EXPECT_EQ(view.LogLineCount(), 2);
}

}  // namespace
