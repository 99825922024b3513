// Where the tests find the checkout and the programs the build made.
#pragma once

#include <string>

// The paths are compiled into one source file that the build generates for each test program
// (tests/CMakeLists.txt), not into every test's command line: a command line that names the
// checkout's folder makes ccache miss on every object of a fresh clone in another folder.
class KolvaTestPaths {
public:
    // tests/data of the checkout.
    static std::string dataDir();
    // The checkout's root.
    static std::string sourceDir();
    // The child the history store's crash test kills while it appends (library tests only).
    static std::string historyAppendChild();
    // A program blocked in one Claude Code run, for the test that kills it (library tests only).
    static std::string claudeRunChild();
    // The application's executable (application tests and benchmarks only).
    static std::string appBinary();
};
