#include "ViewTest.h"

#include <QtTest>

class FootersTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { ViewTest::failOnWarnings(); }
};

QTEST_MAIN(FootersTest)
#include "tst_footers.moc"
