#include "ViewTest.h"

#include <QtTest>

class IllustrationTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { ViewTest::failOnWarnings(); }
};

QTEST_MAIN(IllustrationTest)
#include "tst_illustration.moc"
