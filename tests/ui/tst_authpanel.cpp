#include "ViewTest.h"

#include <QtTest>

class AuthpanelTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { ViewTest::failOnWarnings(); }
};

QTEST_MAIN(AuthpanelTest)
#include "tst_authpanel.moc"
