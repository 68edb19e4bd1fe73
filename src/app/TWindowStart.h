#pragma once

// The start of the operator window. CMake builds one of two files:
// TWindowStart.cpp with Qt Widgets, or TWindowStartNone.cpp when
// QUILLON_BUILD_GUI is off and quillon serves only headless. Main thread.
class TWindowStart final
{
public:
    TWindowStart() = delete;

    // Whether this build has the window.
    static bool Available();
    // Builds the context, takes the single-instance lock and shows the window
    // until it closes; returns the exit code.
    static int Run(int& argc, char** argv);
};
