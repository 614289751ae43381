#include "ViewTest.h"

#include <QtTest>

class DashboardTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { ViewTest::failOnWarnings(); }
};

QTEST_MAIN(DashboardTest)
#include "tst_dashboard.moc"
