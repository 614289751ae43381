#pragma once

#include "engines/common/FileSystemError.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

class QDir;

// The decryption of a folder's files into a staging folder on worker threads, while the runtime
// already reads what has arrived: first the files' headers, then, at its gate, each file's tensor
// data once whole. Smaller files go first, so that a vision projector is whole before the bulk of
// the language model. Each chunk's counter follows from its offset, so chunks may finish in any
// order.
//
// The runs that a load has listed (Listing) are one set for the whole process, which the
// runtime's tensor-data gate (awaitStagedFile) reads from its loading thread.
class StagingRun
{
public:
    // Starts decrypting every entry but the completion marker. Throws FileSystemError or
    // ModelDecryptorError when an entry cannot be set up.
    StagingRun(const QStringList &entries, const QString &stagingDirectory, const QByteArray &key, const QString &labelPrefix);
    // Stops the workers and waits for them.
    ~StagingRun();
    StagingRun(const StagingRun &) = delete;
    StagingRun &operator=(const StagingRun &) = delete;

    // Waits until every file's header has arrived (a file that is no GGUF: until it is whole).
    // False when the decryption failed.
    bool waitForHeaders();
    // Waits until the file staged as `path` is whole: false when the decryption failed, nothing for
    // a path that is not this run's.
    std::optional<bool> waitForFile(const QString &path);
    // Waits for the last chunk, seals the in-memory files, calls the staged observer and throws the
    // first failure.
    void finish();

    // Shows a run to the gate for as long as it lives.
    class Listing
    {
    public:
        explicit Listing(std::shared_ptr<StagingRun> run);
        ~Listing();
        Listing(const Listing &) = delete;
        Listing &operator=(const Listing &) = delete;

    private:
        std::shared_ptr<StagingRun> m_run;
    };

    // The runtime's tensor-data gate: waits until the file staged as `path` is whole in the listed
    // run that stages it. False when that run's decryption failed; true for a path no run stages.
    static bool awaitStagedFile(const QString &path);
    // For tests: see ModelStaging::setStagedObserver().
    static void setStagedObserver(std::function<void(const QString &stagingDirectory)> observer);

private:
    struct File;
    struct ChunkFailure {
        FileSystemError::Operation operation;
        int error;
        QString path;
    };

    void setUp(const QString &entry, const QDir &staging, const QByteArray &labelPrefix);
    void work();
    void fail(std::optional<ChunkFailure> problem, std::exception_ptr exception);
    void join();
    void stop();

    QString m_stagingDirectory;
    QByteArray m_key;
    std::vector<std::unique_ptr<File>> m_files;
    qint64 m_chunks = 0;
    std::atomic<qint64> m_next{0};
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
    std::mutex m_mutex;
    std::condition_variable m_progress;
    bool m_failed = false;
    std::optional<ChunkFailure> m_failure;
    std::exception_ptr m_decryptFailure;
};
