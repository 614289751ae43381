// The text engine's staged load at a realistic size: a model of about 2 GB (made at run time by
// make-test-model, never kept) staged and loaded through the engine, against a plain mapped load
// of the same GGUF and against the floor of that plain load plus one AES-256-CTR pass over the
// file at OpenSSL's own speed, with what the kernel alone takes to hand out the file's size in
// fresh in-memory pages beside it; and the memory the staged load adds against the file's size.
// Prints figures; asserts nothing.
//
// Environment: QUORVINEX_BENCH_MODEL_MB (default 2048), QUORVINEX_BENCH_RUNS (default 3),
// QUORVINEX_BENCH_DIR (where the model is made; default the temporary folder).
#include "BenchFigures.h"
#include "TestModels.h"
#include "engines/common/DirectTokenizerLoader.h"
#include "engines/common/ModelStaging.h"
#include "engines/common/StagingFolder.h"
#include "engines/runtime/LLMModelFactory.h"
#include "engines/runtime/ModelContainer.h"
#include "engines/runtime/WorkerCount.h"
#include "engines/text/MacMLXEngine.h"
#include "models/ModelDownloadManager.h"
#include "service/InstallationSettings.h"

#include <QCoreApplication>
#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace
{

double seconds(const std::function<void()> &run)
{
    QElapsedTimer timer;
    timer.start();
    run();
    return double(timer.nsecsElapsed()) / 1e9;
}

// Resident memory of this process by kind, in bytes, from /proc/self/status.
struct Resident {
    qint64 anonymous = 0;
    qint64 file = 0;
    qint64 shared = 0;
    qint64 peak = 0;
};

Resident resident()
{
    QFile status(u"/proc/self/status"_s);
    Resident result;
    if (!status.open(QIODevice::ReadOnly))
        return result;
    const auto kilobytes = [](const QByteArray &line) {
        return line.simplified().split(' ').value(1).toLongLong() * 1024;
    };
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("RssAnon:"))
            result.anonymous = kilobytes(line);
        else if (line.startsWith("RssFile:"))
            result.file = kilobytes(line);
        else if (line.startsWith("RssShmem:"))
            result.shared = kilobytes(line);
        else if (line.startsWith("VmHWM:"))
            result.peak = kilobytes(line);
    }
    return result;
}

// Memory the process holds: its own pages, plus the staged in-memory files, counted once whether
// or not they are mapped yet.
qint64 heldMemory()
{
    const Resident now = resident();
    return now.anonymous + now.file + std::max(now.shared, StagingFolder::stagedBytes());
}

// "openssl speed" prints the throughput in thousands of bytes per second per block size.
double opensslBytesPerSecond()
{
    QProcess openssl;
    openssl.start(u"openssl"_s, {u"speed"_s, u"-evp"_s, u"aes-256-ctr"_s, u"-bytes"_s, u"16384"_s, u"-seconds"_s, u"3"_s});
    if (!openssl.waitForFinished(60'000))
        return 0;
    const auto match = QRegularExpression(u"AES-256-CTR\\s+([0-9.]+)k"_s).match(QString::fromUtf8(openssl.readAllStandardOutput()));
    return match.hasMatch() ? match.captured(1).toDouble() * 1000.0 : 0;
}

// Reads a file once, so that both loads start from the page cache, as OpenSSL's figure does.
void warm(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    std::vector<char> buffer(size_t(16) << 20);
    while (file.read(buffer.data(), qint64(buffer.size())) > 0) { }
}

// What the kernel alone takes to hand out `bytes` of fresh in-memory-file pages on as many threads
// as the staging uses: a cost that the floor below leaves out and no staging avoids.
double freshPagesSeconds(qint64 bytes)
{
    const int fd = ::memfd_create("bench", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, bytes) != 0)
        return 0;
    void *address = ::mmap(nullptr, size_t(bytes), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) {
        ::close(fd);
        return 0;
    }
    char *mapped = static_cast<char *>(address);
    const double elapsed = seconds([&] {
        std::atomic<qint64> next{0};
        const auto work = [&] {
            for (qint64 at = next.fetch_add(ModelStaging::chunkBytes); at < bytes; at = next.fetch_add(ModelStaging::chunkBytes))
                (void)::madvise(mapped + at, size_t(std::min(ModelStaging::chunkBytes, bytes - at)), MADV_POPULATE_WRITE);
        };
        std::vector<std::thread> threads;
        for (int i = 1; i < QThread::idealThreadCount(); ++i)
            threads.emplace_back(work);
        work();
        for (std::thread &thread : threads)
            thread.join();
    });
    ::munmap(mapped, size_t(bytes));
    ::close(fd);
    return elapsed;
}

class BenchEngine : public MacMLXEngine
{
public:
    BenchEngine() = default;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int sizeMb = environmentNumber("QUORVINEX_BENCH_MODEL_MB", 2048);
    const int runs = environmentNumber("QUORVINEX_BENCH_RUNS", 3);
    WorkerCount::setThreadCount(2);

    const QString base = qEnvironmentVariable("QUORVINEX_BENCH_DIR", QDir::tempPath());
    QTemporaryDir root(QDir(base).filePath(u"bench-staging-XXXXXX"_s));
    if (!root.isValid()) {
        std::fprintf(stderr, "bench_staging: cannot make a folder in %s\n", qPrintable(base));
        return 1;
    }
    qputenv("XDG_DATA_HOME", QFile::encodeName(root.filePath(u"data"_s)));
    qputenv("TMPDIR", QFile::encodeName(root.filePath(u"tmp"_s)));
    QDir().mkpath(root.filePath(u"tmp"_s));
    InstallationSettings settings;
    settings.modelKey = TestModels::keyBase64();
    InstallationSettings::install(settings);

    // The model, made here and removed with the folder: plain for the plain load, encrypted into
    // the folder where the download manager keeps the Base model.
    const QString modelsDirectory = ModelDownloadManager(ModelKind::Base).modelsDirectory();
    const QString plainFolder = root.filePath(u"plain"_s);
    QDir().mkpath(plainFolder);
    QDir().mkpath(modelsDirectory);
    const QString name = TestModels::textModelName();
    const QString plainPath = QDir(plainFolder).filePath(name);
    std::printf("making a model of about %d MB in %s ...\n", sizeMb, qPrintable(root.path()));
    std::fflush(stdout);
    QProcess maker;
    maker.setProcessChannelMode(QProcess::ForwardedChannels);
    maker.start(QStringLiteral(QUORVINEX_MAKE_TEST_MODEL),
                {u"text"_s,
                 u"--vocab"_s,
                 TestModels::gemma4VocabularyPath(),
                 u"--out"_s,
                 plainPath,
                 u"--type"_s,
                 u"f16"_s,
                 u"--size-mb"_s,
                 QString::number(sizeMb),
                 u"--encrypt-to"_s,
                 modelsDirectory,
                 u"--key"_s,
                 TestModels::keyBase64(),
                 u"--label-prefix"_s,
                 u"base"_s});
    if (!maker.waitForFinished(-1) || maker.exitCode() != 0) {
        std::fprintf(stderr, "bench_staging: make-test-model failed\n");
        return 1;
    }
    TestModels::writeFile(QDir(modelsDirectory).filePath(u".download_complete"_s), {});
    const qint64 fileBytes = QFileInfo(plainPath).size();
    ModelDownloadManager completed(ModelKind::Base);
    warm(plainPath);
    warm(QDir(modelsDirectory).filePath(name));

    // Staged first, in a process that has loaded nothing yet, so that its peak is its own.
    std::vector<double> staged;
    qint64 peakExtra = 0;
    qint64 peakResidentExtra = 0;
    qint64 peakStaged = 0;
    for (int i = 0; i < runs; ++i) {
        QFile clear(u"/proc/self/clear_refs"_s);
        if (clear.open(QIODevice::WriteOnly))
            clear.write("5"); // resets the peak resident size
        clear.close();
        StagingFolder::resetPeakStagedBytes();
        const qint64 baseline = heldMemory();
        const qint64 residentBaseline = resident().peak;
        std::atomic<bool> loading{true};
        qint64 peak = baseline;
        std::thread sampler([&] {
            while (loading) {
                peak = std::max(peak, heldMemory());
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        auto engine = std::make_unique<BenchEngine>();
        engine->setDownloadManager(&completed);
        staged.push_back(seconds([&] {
            QCoro::waitFor(engine->loadIfNeeded());
        }));
        // Still loaded: the sampler sees the mapped model before the engine goes.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        loading = false;
        sampler.join();
        engine.reset();
        peakExtra = std::max(peakExtra, peak - baseline);
        peakResidentExtra = std::max(peakResidentExtra, resident().peak - residentBaseline);
        peakStaged = std::max(peakStaged, StagingFolder::peakStagedBytes());
    }

    std::vector<double> stagingOnly;
    for (int i = 0; i < runs; ++i) {
        stagingOnly.push_back(seconds([&] {
            const QString staging = StagingFolder::create(MacMLXEngine::stagingPrefix);
            ModelStaging::decryptEntries(ModelStaging::listEntries(modelsDirectory), staging, TestModels::key(), u"base"_s);
            StagingFolder::remove(staging);
        }));
    }

    std::vector<double> plain;
    for (int i = 0; i < runs; ++i) {
        plain.push_back(seconds([&] {
            DirectTokenizerLoader loader(plainFolder);
            (void)LLMModelFactory::shared().loadContainer(plainFolder, loader);
        }));
    }

    std::vector<double> freshPages;
    for (int i = 0; i < runs; ++i)
        freshPages.push_back(freshPagesSeconds(fileBytes));

    const double aesRate = opensslBytesPerSecond();
    const double stagedTime = median(staged);
    const double plainTime = median(plain);
    const double aesPass = aesRate > 0 ? double(fileBytes) / aesRate : 0;
    const double floor = plainTime + aesPass;
    const double megabytes = double(fileBytes) / 1e6;
    std::printf("model file: %.1f MB; %d runs, median times\n", megabytes, runs);
    std::printf("load:\n");
    std::printf("  staged through the engine (decrypt into memory + mapped load)  %8.1f ms\n", stagedTime * 1000);
    std::printf("    of which decrypting into memory                             %8.1f ms\n", median(stagingOnly) * 1000);
    std::printf("  plain mapped load of the same GGUF                            %8.1f ms\n", plainTime * 1000);
    std::printf("  openssl speed aes-256-ctr over the file size (%.2f GB/s)       %8.1f ms\n", aesRate / 1e9, aesPass * 1000);
    std::printf("  floor: plain load + one AES pass                              %8.1f ms\n", floor * 1000);
    std::printf("  reference: fresh in-memory pages for the file, kernel only     %8.1f ms\n", median(freshPages) * 1000);
    std::printf("  staged / plain                                                %8.3fx\n", plainTime > 0 ? stagedTime / plainTime : 0.0);
    std::printf("  staged / floor                                                %8.3fx (target <= 1.2x)\n",
                floor > 0 ? stagedTime / floor : 0.0);
    std::printf("memory during the staged load, against the file:\n");
    std::printf("  peak resident size added                %8.1f MB  %6.3fx\n",
                double(peakResidentExtra) / 1e6,
                double(peakResidentExtra) / double(fileBytes));
    std::printf("  peak staged bytes                       %8.1f MB  %6.3fx\n",
                double(peakStaged) / 1e6,
                double(peakStaged) / double(fileBytes));
    std::printf("  peak memory added (own + staged)        %8.1f MB  %6.3fx (target <= 1.1x)\n",
                double(peakExtra) / 1e6,
                double(peakExtra) / double(fileBytes));
    return 0;
}
