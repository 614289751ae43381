// Text generation speed of our runtime against llama.cpp's own llama-completion on the same GGUF
// with the same sampling settings, and the staged load (decrypt + write + load) of the text engine
// against a plain load of the same model. Prints figures; asserts nothing.
//
// Environment: QUORVINEX_BENCH_THREADS (default 2), QUORVINEX_BENCH_TOKENS (default 256),
// QUORVINEX_BENCH_RUNS (default 3).
#include "BenchFigures.h"
#include "BenchText.h"
#include "TestModels.h"
#include "engines/common/DirectTokenizerLoader.h"
#include "engines/common/ModelStaging.h"
#include "engines/common/StagingFolder.h"
#include "engines/runtime/Generate.h"
#include "engines/runtime/LLMModelFactory.h"
#include "engines/runtime/ModelContainer.h"
#include "engines/runtime/RuntimeMemory.h"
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

#include <algorithm>
#include <cstdio>
#include <functional>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace
{

// The text engine's own prompt for a short chat.
const QString prompt = MacMLXEngine::buildTurnPrompt(u"You are a helpful assistant."_s, {}, u"Tell me a story about a lighthouse."_s);

// The zero defaults double as the result of a failed run: completionSpeed() returns an empty
// Speed, which then counts as 0 tokens/s in the median.
struct Speed {
    double tokensPerSecond = 0;
    int tokens = 0;
};

// Our runtime with the text engine's settings, only the token limit lowered.
Speed ourSpeed(ModelContainer &container, int tokens)
{
    GenerateParameters parameters = MacMLXEngine::textGenerateParameters();
    parameters.maxTokens = tokens;
    // The parameters are captured by value, so the work handed to the container doesn't refer to
    // this function's locals. The callback answers "more" to every batch, so it never cuts a run
    // short.
    QFuture<GenerateResult> future = container.perform([parameters](ModelContext &context) {
        UserInput input;
        input.prompt = prompt;
        return generate(context.processor->prepare(input), parameters, context, [](const TokenIds &) {
            return GenerateDisposition::more;
        });
    });
    // Blocks until the generation is over, so our run doesn't overlap the llama-completion run
    // that follows it in main().
    future.waitForFinished();
    const GenerateResult result = future.result();
    RuntimeMemory::clearCache();
    return {result.tokensPerSecond(), int(result.tokens.size())};
}

// llama-completion on the same file, settings and backend: generated tokens over the time after the
// prompt (sampling and evaluation, as our figure counts them).
Speed completionSpeed(const QString &model, int tokens, int threads, bool onCpu)
{
    // Left to itself, llama-completion offloads to any GPU it finds.
    const QStringList backend = onCpu ? QStringList{u"--device"_s, u"none"_s, u"-ngl"_s, u"0"_s} : QStringList{u"-ngl"_s, u"999"_s};
    // With both channels merged, the timings are found in one buffer whichever stream the tool
    // writes them to.
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(llamaTool(QUORVINEX_LLAMA_COMPLETION),
                  backend
                      + QStringList{u"-m"_s,
                                    model,
                                    u"-p"_s,
                                    prompt,
                                    u"-n"_s,
                                    QString::number(tokens),
                                    u"-no-cnv"_s,
                                    u"-t"_s,
                                    QString::number(threads),
                                    u"-tb"_s,
                                    QString::number(threads),
                                    u"-b"_s,
                                    u"512"_s,
                                    u"-ub"_s,
                                    u"512"_s,
                                    u"--presence-penalty"_s,
                                    u"0"_s,
                                    u"--frequency-penalty"_s,
                                    u"0"_s,
                                    u"--no-warmup"_s}
                      + textEngineSamplingFlags());
    // Ten minutes at most. A tool that could not be started also ends up here, since
    // waitForFinished() is false for it too.
    if (!process.waitForFinished(600'000)) {
        process.kill();
        return {};
    }
    const QString output = QString::fromUtf8(process.readAll());
    // Gives the first captured number, or -1 when the line is absent, so that a missing figure
    // differs from a measured 0.
    const auto number = [&output](const QString &pattern) {
        const auto match = QRegularExpression(pattern).match(output);
        return match.hasMatch() ? match.captured(1).toDouble() : -1.0;
    };
    const double promptMs = number(u"prompt eval time =\\s+([0-9.]+) ms"_s);
    // The pattern wants two blanks before "eval", which keeps it from matching inside "prompt eval
    // time", where a letter comes before the single blank.
    const double evalRuns = number(u"\\s eval time =\\s+[0-9.]+ ms /\\s+([0-9]+) runs"_s);
    const double totalMs = number(u"total time =\\s+([0-9.]+) ms"_s);
    // The last test also catches a missing total, as -1 is never above a prompt time that was
    // found, and it keeps the divisor below positive.
    if (promptMs < 0 || evalRuns < 0 || totalMs <= promptMs) {
        std::fprintf(stderr, "llama-completion gave no timings:\n%s\n", qPrintable(output.right(2000)));
        return {};
    }
    // The last sampled token is not evaluated, so one more token than evaluation runs.
    const int generated = int(evalRuns) + 1;
    // For example, 255 evaluation runs with a total of 10500 ms and a prompt of 500 ms give 256
    // tokens over 10 s, or 25.6 tokens/s.
    return {generated / ((totalMs - promptMs) / 1000.0), generated};
}

// Lets each timed load have an engine of its own instead of the shared one, so loadIfNeeded()
// starts from an engine that has loaded nothing yet.
class BenchEngine : public MacMLXEngine
{
public:
    BenchEngine() = default;
};

// Wall time of one call, in seconds. Whatever the callable creates is also destroyed inside it, so
// the teardown of its engine, loader or container is part of the figure.
double seconds(const std::function<void()> &run)
{
    QElapsedTimer timer;
    timer.start();
    run();
    return double(timer.nsecsElapsed()) / 1e9;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int threads = environmentNumber("QUORVINEX_BENCH_THREADS", 2);
    const int tokens = environmentNumber("QUORVINEX_BENCH_TOKENS", 256);
    const int runs = environmentNumber("QUORVINEX_BENCH_RUNS", 3);
    // Set before the first container is loaded; the same number goes to llama-completion as -t and
    // -tb.
    WorkerCount::setThreadCount(threads);
    const QString model = TestModels::benchModelPath();
    std::printf("model: %s (%.1f MB), %d threads, %d new tokens, %d runs, median figures\n",
                qPrintable(model),
                double(QFileInfo(model).size()) / 1e6,
                threads,
                tokens,
                runs);

    // Generation speed, the two alternating so that both see the same machine.
    std::shared_ptr<ModelContainer> container;
    {
        // The folder and the model copy in it last only for this block, while the container lives
        // on for the runs below.
        QTemporaryDir folder;
        QFile::copy(model, folder.filePath(TestModels::textModelName()));
        DirectTokenizerLoader loader(folder.path());
        container = LLMModelFactory::shared().loadContainer(folder.path(), loader);
    }
    const QString device = container->configuration().device;
    // The device our container reports picks the flags for llama-completion, so both sides run on
    // the CPU or both on the GPU.
    const bool onCpu = device == u"CPU"_s;
    std::printf("backend: %s (llama-completion on the same)\n", qPrintable(device));
    (void)ourSpeed(*container, 16); // warm-up
    std::vector<double> ours;
    std::vector<double> theirs;
    int ourTokens = 0;
    int theirTokens = 0;
    for (int i = 0; i < runs; ++i) {
        const Speed a = ourSpeed(*container, tokens);
        const Speed b = completionSpeed(model, tokens, threads, onCpu);
        ours.push_back(a.tokensPerSecond);
        theirs.push_back(b.tokensPerSecond);
        // Overwritten each round: the token counts printed below are those of the last run, while
        // the rates beside them are medians over all runs.
        ourTokens = a.tokens;
        theirTokens = b.tokens;
    }
    const double ourRate = median(ours);
    const double theirRate = median(theirs);
    std::printf("generation, text engine settings (temp 0.7, top-p 1, top-k 0, min-p 0, repetition 1.3/20):\n");
    std::printf("  our runtime       %8.1f tokens/s (%d tokens)\n", ourRate, ourTokens);
    std::printf("  llama-completion  %8.1f tokens/s (%d tokens)\n", theirRate, theirTokens);
    // Our rate over theirs, so higher is better: 24 against 25 tokens/s prints 0.960x and meets
    // the target. A median of 0 on their side prints 0 instead of dividing by it.
    std::printf("  ratio             %8.3fx (target >= 0.95x)\n", theirRate > 0 ? ourRate / theirRate : 0.0);
    // Lets go of the model used for generation before any load is timed.
    container.reset();

    // Staged load through the engine (decrypt + write + load, staging removed) against a plain
    // load of the same GGUF.
    QTemporaryDir root;
    // Both variables point into a throwaway folder and are set before the settings and the manager
    // are made. The root folder itself was created earlier, so it still lies in the usual
    // temporary folder.
    qputenv("XDG_DATA_HOME", QFile::encodeName(root.filePath(u"data"_s)));
    qputenv("TMPDIR", QFile::encodeName(root.filePath(u"tmp"_s)));
    // Has to exist before plainFolder is made below, because QTemporaryDir creates its folder
    // under TMPDIR but doesn't create missing parents.
    QDir().mkpath(root.filePath(u"tmp"_s));
    InstallationSettings settings;
    settings.modelKey = TestModels::keyBase64();
    InstallationSettings::install(settings);
    // Serves only to name the models folder, which is still empty at this point.
    ModelDownloadManager manager(ModelKind::Base);
    const QString folder = manager.modelsDirectory();
    QDir().mkpath(folder);
    QFile::copy(TestModels::encryptedBenchModelPath(), QDir(folder).filePath(TestModels::textModelName()));
    TestModels::writeFile(QDir(folder).filePath(u".download_complete"_s), {});
    // A second manager, made once the encrypted model and the completion marker are in place, for
    // the engine to load from.
    ModelDownloadManager completed(ModelKind::Base);

    QTemporaryDir plainFolder;
    QFile::copy(model, plainFolder.filePath(TestModels::textModelName()));

    std::vector<double> staged;
    std::vector<double> plain;
    std::vector<double> stagingOnly;
    for (int i = 0; i < runs; ++i) {
        // Each round takes all three measurements in turn, so a slow spell of the machine doesn't
        // fall on one kind of load alone.
        plain.push_back(seconds([&] {
            DirectTokenizerLoader loader(plainFolder.path());
            (void)LLMModelFactory::shared().loadContainer(plainFolder.path(), loader);
        }));
        staged.push_back(seconds([&] {
            BenchEngine engine;
            engine.setDownloadManager(&completed);
            // Waits for the coroutine to finish; without this the timer would stop at its first
            // suspension.
            QCoro::waitFor(engine.loadIfNeeded());
        }));
        // The staging steps done by hand, including listing the entries and removing the folder.
        // They are measured on their own, not cut out of the staged load, so the "of which" line
        // is a comparison and not an exact share.
        stagingOnly.push_back(seconds([&] {
            const QString staging = StagingFolder::create(MacMLXEngine::stagingPrefix);
            ModelStaging::decryptEntries(ModelStaging::listEntries(folder), staging, TestModels::key(), u"base"_s);
            StagingFolder::remove(staging);
        }));
    }
    const double stagedTime = median(staged);
    const double plainTime = median(plain);
    std::printf("load of the same GGUF:\n");
    std::printf("  staged (decrypt + write + load)  %7.1f ms\n", stagedTime * 1000);
    std::printf("    of which decrypt + write       %7.1f ms\n", median(stagingOnly) * 1000);
    std::printf("  plain load                       %7.1f ms\n", plainTime * 1000);
    // Here lower is better: 650 ms staged against 500 ms plain gives 1.300x, just at the target.
    std::printf("  ratio                            %7.3fx (target <= 1.3x)\n", plainTime > 0 ? stagedTime / plainTime : 0.0);
    return 0;
}
