#pragma once

#include <cstdio>

#include "control/TControlView.h"

class TConfigJson;

// The view of the headless service: no window, so the log view is standard
// output (one line per activity line, as the main log has it, without the
// time stamp; the lines of one batch of the activity log in one write),
// message boxes go to standard error, and the "on-screen" values
// (database fields, port) are those of the configuration. Captions, colours,
// the server state and the cursor have nowhere to go. A stream whose write
// fails once (its reader has gone, the terminal closed, the disk is full) is
// given up for the rest of the run, without a word: the main log file keeps
// every line, and nothing the view does stops the service. Main thread only.
class THeadlessView final : public TControlView
{
public:
    // pOut and pErr: standard output and standard error (other streams in tests).
    THeadlessView(const TConfigJson& pConfig, std::FILE* pOut = stdout, std::FILE* pErr = stderr);
    ~THeadlessView() override;
    THeadlessView(const THeadlessView&) = delete;
    THeadlessView& operator=(const THeadlessView&) = delete;

    int LogLineCount() const override { return lineCount; }
    void DeleteFirstLogLines(int pCount) override;
    void AppendLogLine(const QString& pLine) override;
    void LogLinesDone() override;

    // No switch to read: the service calls TServerControl::Activate, never
    // Toggle, which reads this caption and would take it for "Desativar".
    QString ActiveCaption() const override { return {}; }
    QString TcpPortText() const override;
    void ShowServerState(const TServerState&) override {}
    void SetConnectivityCaption(const QString&) override {}

    TDatabaseFields DatabaseFields() const override;
    void SetBusyCursor(bool) override {}
    void SetDatabaseCaption(const QString&) override {}
    void ShowDatabaseStatus(const QString&, const QString&) override {}
    void SetConnectionTestEnabled(bool) override {}
    void ShowAnalyzers(const TDataSet&) override {}
    void SelectAnalyzer(int) override {}

    // The console stands for a visible window: errors the window would show
    // in a box reach standard error.
    bool IsWindowVisible() const override { return true; }
    void ShowMessage(TIcon pIcon, const QString& pText, const QString& pTitle) override;

private:
    const TConfigJson& config;
    // Null once given up.
    std::FILE* out;
    std::FILE* err;
    // Lines "in the view": standard output keeps everything, but the activity
    // log trims by this count.
    int lineCount = 0;
    // Lines appended and not yet written, each with its line end.
    QByteArray unwritten;
};
