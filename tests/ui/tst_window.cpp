#include "ViewTest.h"

#include <QtTest>

class WindowTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { ViewTest::failOnWarnings(); }
};

QTEST_MAIN(WindowTest)
#include "tst_window.moc"
