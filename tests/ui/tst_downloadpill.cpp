#include "ViewTest.h"

#include <QtTest>

class DownloadpillTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { ViewTest::failOnWarnings(); }
};

QTEST_MAIN(DownloadpillTest)
#include "tst_downloadpill.moc"
