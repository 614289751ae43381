#pragma once

#include <QSslCertificate>
#include <QSslKey>
#include <QString>

// A certificate authority made fresh for each test run, and a server certificate it signed for
// 127.0.0.1 and localhost. Clients trust the CA through the installation's extra CA file; nothing
// switches verification off.
struct TestCertificates {
    QSslCertificate caCertificate;
    QSslCertificate serverCertificate;
    QSslKey serverKey;
    // The CA in PEM form, written to a file for the installation settings.
    QString caFile;

    // Made once per process; the files live in a temporary folder removed at exit.
    [[nodiscard]] static const TestCertificates &shared();
};
