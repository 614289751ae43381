// Decryption throughput of a 256 MB model file, beside OpenSSL's own figure for the same cipher.
#include "models/ModelDecryptor.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>

#include <cstdio>
#include <functional>

namespace
{

// "openssl speed" prints the throughput in thousands of bytes per second per block size.
double opensslGigabytesPerSecond()
{
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("speed"),
                   QStringLiteral("-evp"),
                   QStringLiteral("aes-256-ctr"),
                   QStringLiteral("-bytes"),
                   QStringLiteral("16384"),
                   QStringLiteral("-seconds"),
                   QStringLiteral("3")});
    // Also false when openssl cannot be started at all; the 0 returned here then tells main that
    // there is no reference figure.
    if (!openssl.waitForFinished(60'000))
        return 0;
    const QString output = QString::fromUtf8(openssl.readAllStandardOutput());
    const auto match = QRegularExpression(QStringLiteral("AES-256-CTR\\s+([0-9.]+)k")).match(output);
    // The captured number is in thousands of bytes per second, so a row ending in 5000000.00k
    // becomes 5.0 GB/s. Output without a matching row gives 0, like a failed run.
    return match.hasMatch() ? match.captured(1).toDouble() * 1000.0 / 1e9 : 0;
}

// Runs the work five times and keeps the fastest pass, the one least disturbed by other load on
// the machine.
double bestGigabytesPerSecond(qsizetype bytes, const std::function<void()> &run)
{
    double best = 0;
    for (int i = 0; i < 5; ++i) {
        QElapsedTimer timer;
        timer.start();
        run();
        // Decimal gigabytes: the 268,435,456 bytes of a 256 MB buffer handled in 0.1 s count as
        // about 2.68 GB/s.
        best = std::max(best, double(bytes) / (double(timer.nsecsElapsed()) / 1e9) / 1e9);
    }
    return best;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const qsizetype size = qsizetype(256) * 1024 * 1024;
    const QByteArray data(size, 'm');
    QByteArray output(size, '\0'); // touched once, so the steady figure excludes page faults
    const QByteArray key(32, 'k');
    const QByteArray counter = ModelDecryptor::initialCounter(QStringLiteral("base/model.gguf"));

    // Every pass overwrites the same output buffer, so no allocation falls inside the timed part.
    const double steady = bestGigabytesPerSecond(size, [&] {
        ModelDecryptor::applyKeystream(data.constData(), output.data(), size, key, counter);
    });
    // The result is destroyed when the lambda returns, so each pass also times releasing it.
    const double whole = bestGigabytesPerSecond(size, [&] {
        const QByteArray plain = ModelDecryptor::decryptModelFile(data, key, QStringLiteral("base/model.gguf"));
        Q_UNUSED(plain);
    });
    const double reference = opensslGigabytesPerSecond();
    std::printf("decrypt 256 MB into a touched buffer: %.2f GB/s (best of 5)\n", steady);
    std::printf("decryptModelFile 256 MB with a fresh output buffer: %.2f GB/s (best of 5; page faults included)\n", whole);
    std::printf("openssl speed -evp aes-256-ctr (16 KB blocks): %.2f GB/s\n", reference);
    // Zero means openssl gave no figure, and dividing by it would make the ratio meaningless.
    if (reference > 0)
        std::printf("steady / openssl: %.2f\n", steady / reference);
    return 0;
}
