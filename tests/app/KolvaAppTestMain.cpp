// Entry point of the application tests.
//
// The tests share one QApplication that is never destroyed, so the browser engine's own
// threads are still running when main returns. Running the libraries' static destructors
// then races with those threads and can corrupt the heap at exit after every test passed;
// the results are written by then, so the process leaves without those destructors.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(result);
}
