/*
 * Runs all tests with the sandbox listener installed before the first.
 */
#include <gtest/gtest.h>

namespace orvane::testing {
void install_sandbox_listener();
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    orvane::testing::install_sandbox_listener();
    return RUN_ALL_TESTS();
}
