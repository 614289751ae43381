// Decryption throughput of a 256 MB model file, beside OpenSSL's own figure for the same cipher.
#include "ModelDecryptor.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>

#include <cstdio>

namespace {

// "openssl speed" prints the throughput in thousands of bytes per second per block size.
double opensslGigabytesPerSecond()
{
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"), {QStringLiteral("speed"), QStringLiteral("-evp"), QStringLiteral("aes-256-ctr"),
                                              QStringLiteral("-bytes"), QStringLiteral("16384"), QStringLiteral("-seconds"),
                                              QStringLiteral("3")});
    if (!openssl.waitForFinished(60'000))
        return 0;
    const QString output = QString::fromUtf8(openssl.readAllStandardOutput());
    const auto match = QRegularExpression(QStringLiteral("AES-256-CTR\\s+([0-9.]+)k")).match(output);
    return match.hasMatch() ? match.captured(1).toDouble() * 1000.0 / 1e9 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const qsizetype size = qsizetype(256) * 1024 * 1024;
    QByteArray data(size, 'm');
    const QByteArray key(32, 'k');

    (void)ModelDecryptor::decryptModelFile(data.left(1 << 20), key, QStringLiteral("base/warm-up"));
    double best = 0;
    for (int run = 0; run < 5; ++run) {
        QElapsedTimer timer;
        timer.start();
        const QByteArray plain = ModelDecryptor::decryptModelFile(data, key, QStringLiteral("base/model.gguf"));
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        best = std::max(best, double(plain.size()) / seconds / 1e9);
    }
    const double reference = opensslGigabytesPerSecond();
    std::printf("decrypt 256 MB: %.2f GB/s (best of 5, including the output allocation)\n", best);
    std::printf("openssl speed -evp aes-256-ctr (16 KB blocks): %.2f GB/s\n", reference);
    if (reference > 0)
        std::printf("ratio: %.2f\n", best / reference);
    return 0;
}
