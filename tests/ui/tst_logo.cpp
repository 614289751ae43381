#include "ViewTest.h"

#include <QtTest>

class LogoTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { ViewTest::failOnWarnings(); }
};

QTEST_MAIN(LogoTest)
#include "tst_logo.moc"
