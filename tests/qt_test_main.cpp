// Entry point of the test programs that need a QApplication: widgets, and the hand-off of
// job threads' changes to the UI thread. They run on a platform that shows nothing: offscreen,
// or minimal where Qt has no offscreen one (SI_QT_TEST_PLATFORM, set by the build).
#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", SI_QT_TEST_PLATFORM);
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
