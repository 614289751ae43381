// What a user waits for in a conversation: time to the first token and to the whole answer at
// turn 1 and at turn N of a conversation whose turns add about 150 tokens each, with the text
// engine's own settings and default thread count, against llama-server (same llama.cpp, its
// defaults, prompt caching on) driven through its HTTP API with the same prompts. Runs on the tiny
// bench model and on a realistic one (about 1.5 GB) that make-test-model writes at run time.
// Prints figures; asserts nothing.
//
// Environment: QUORVINEX_BENCH_TURNS (default 10), QUORVINEX_BENCH_TOKENS (answer tokens, default
// 48), QUORVINEX_BENCH_RUNS (default 2), QUORVINEX_BENCH_REALISTIC (0 skips the realistic model),
// QUORVINEX_BENCH_THREADS (default: the engine's own choice).
#include "BenchFigures.h"
#include "BenchText.h"
#include "TestModels.h"
#include "engines/common/DirectTokenizerLoader.h"
#include "engines/runtime/Generate.h"
#include "engines/runtime/LLMModelFactory.h"
#include "engines/runtime/LlamaBackend.h"
#include "engines/runtime/ModelContainer.h"
#include "engines/runtime/RuntimeMemory.h"
#include "engines/runtime/WorkerCount.h"
#include "engines/text/MacMLXEngine.h"

#include <common.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace
{

// About 75 tokens of plain English, different for every seed.
QString paragraph(int seed)
{
    return benchParagraph(seed, 6);
}

// The prompt of turn `turn` (from 1): the earlier turns as history, each a user message and a
// fixed answer, so that both sides see the same text whatever they generated.
QString turnPrompt(int run, int turn)
{
    QList<HistoryTurn> history;
    for (int i = 1; i < turn; ++i) {
        history.append({{u"role"_s, u"user"_s}, {u"content"_s, paragraph(i * 2)}});
        history.append({{u"role"_s, u"assistant"_s}, {u"content"_s, paragraph(i * 2 + 1)}});
    }
    // A new system text for every run, so that no cache holds a run's conversation beforehand.
    const QString system = u"Run %1. You are a helpful assistant who answers about lighthouses."_s.arg(run);
    return MacMLXEngine::buildTurnPrompt(system, history, paragraph(turn * 2));
}

struct Turn {
    double firstToken = 0; // seconds
    double whole = 0; // seconds
    int promptTokens = 0;
    int evaluatedTokens = 0; // prompt tokens evaluated (the rest came from a cache)
    double promptPerSecond = 0;
    int answerTokens = 0;
};

// The text engine's chat inside the container, as MacMLXEngine::chat runs it, stopped after
// `tokens` new tokens (the context is shaped for the engine's 4096).
Turn ourTurn(ModelContainer &container, const QString &prompt, int tokens)
{
    QElapsedTimer timer;
    timer.start();
    auto firstToken = std::make_shared<std::atomic<qint64>>(0);
    QFuture<GenerateResult> future = container.perform([prompt, tokens, firstToken, &timer](ModelContext &context) {
        UserInput input;
        input.prompt = prompt;
        const LMInput prepared = context.processor->prepare(input);
        const TokenCallback callback = [&](const TokenIds &generated) {
            if (generated.size() == 1)
                firstToken->store(timer.nsecsElapsed());
            return generated.size() >= tokens ? GenerateDisposition::stop : GenerateDisposition::more;
        };
        GenerateResult result =
            generate(prepared, MacMLXEngine::textGenerateParameters(), context, callback, std::nullopt, PromptReuse::conversation);
        (void)context.tokenizer->decode(result.tokens, false);
        return result;
    });
    future.waitForFinished();
    const GenerateResult result = future.result();
    RuntimeMemory::clearCache();
    Turn turn;
    turn.whole = double(timer.nsecsElapsed()) / 1e9;
    turn.firstToken = double(firstToken->load()) / 1e9;
    turn.promptTokens = result.promptTokenCount;
    turn.evaluatedTokens = result.promptTokenCount - result.reusedPromptTokenCount;
    turn.promptPerSecond = result.promptTime > 0 ? turn.evaluatedTokens / result.promptTime : 0;
    turn.answerTokens = int(result.tokens.size());
    return turn;
}

// llama-server on loopback with its defaults.
class Server
{
public:
    Server(const QString &model, const QString &logPath)
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        m_port = probe.serverPort();
        probe.close();
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.setStandardOutputFile(logPath);
        QStringList arguments{u"-m"_s, model, u"--host"_s, u"127.0.0.1"_s, u"--port"_s, QString::number(m_port)};
        // Its own default thread count unless the benchmark sets one for both sides.
        if (qEnvironmentVariableIsSet("QUORVINEX_BENCH_THREADS"))
            arguments << u"-t"_s << QString::number(WorkerCount::threadCount()) << u"-tb"_s << QString::number(WorkerCount::threadCount());
        m_process.start(llamaTool(QUORVINEX_LLAMA_SERVER), arguments);
    }
    ~Server()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(10'000))
            m_process.kill();
        m_process.waitForFinished();
    }

    // Waits until the model is loaded (health answers 200).
    bool waitUntilReady()
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 300'000 && m_process.state() != QProcess::NotRunning) {
            if (request("GET", "/health", {}).startsWith("HTTP/1.1 200"))
                return true;
            QThread::msleep(200);
        }
        return false;
    }

    // One /completion request with the text engine's sampling settings, streamed: the first
    // event is the first token.
    std::optional<Turn> turn(const QString &prompt, int tokens)
    {
        const QJsonObject body{{u"prompt"_s, prompt},
                               {u"n_predict"_s, tokens},
                               {u"stream"_s, true},
                               {u"cache_prompt"_s, true},
                               {u"temperature"_s, 0.7},
                               {u"top_k"_s, 0},
                               {u"top_p"_s, 1.0},
                               {u"min_p"_s, 0.0},
                               {u"repeat_penalty"_s, 1.3},
                               {u"repeat_last_n"_s, 20},
                               // Timings in every event: the server's final parse of a random
                               // model's output as a chat message can fail after the last token.
                               {u"timings_per_token"_s, true}};
        Turn turn;
        QElapsedTimer timer;
        timer.start();
        const QByteArray raw =
            request("POST", "/completion", QJsonDocument(body).toJson(QJsonDocument::Compact), [&](const QByteArray &seen) {
                if (turn.firstToken == 0 && seen.contains("data: "))
                    turn.firstToken = double(timer.nsecsElapsed()) / 1e9;
            });
        turn.whole = double(timer.nsecsElapsed()) / 1e9;
        const QByteArray events = dechunk(raw.mid(raw.indexOf("\r\n\r\n") + 4));
        QJsonObject timings;
        for (const QByteArray &line : events.split('\n')) {
            if (line.startsWith("data: ") && line.contains("\"timings\""))
                timings = QJsonDocument::fromJson(line.mid(6)).object().value(u"timings"_s).toObject();
        }
        if (timings.isEmpty()) {
            std::fprintf(stderr, "llama-server gave no timings:\n%s\n", raw.right(2000).constData());
            return std::nullopt;
        }
        turn.evaluatedTokens = timings.value(u"prompt_n"_s).toInt();
        turn.promptTokens = turn.evaluatedTokens + timings.value(u"cache_n"_s).toInt();
        turn.promptPerSecond = timings.value(u"prompt_per_second"_s).toDouble();
        turn.answerTokens = timings.value(u"predicted_n"_s).toInt();
        return turn;
    }

private:
    // HTTP/1.1 over a blocking socket, the connection closed after the answer.
    QByteArray request(const QByteArray &method,
                       const QByteArray &path,
                       const QByteArray &body,
                       const std::function<void(const QByteArray &)> &progress = {})
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, m_port);
        if (!socket.waitForConnected(2'000))
            return {};
        QByteArray head = method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
        if (!body.isEmpty())
            head += "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
        socket.write(head + "\r\n" + body);
        QByteArray answer;
        while (socket.state() == QAbstractSocket::ConnectedState || socket.bytesAvailable() > 0) {
            if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(600'000))
                break;
            answer += socket.readAll();
            if (progress)
                progress(answer);
        }
        return answer;
    }

    static QByteArray dechunk(const QByteArray &body)
    {
        QByteArray out;
        qsizetype at = 0;
        while (at < body.size()) {
            const qsizetype end = body.indexOf("\r\n", at);
            if (end < 0)
                break;
            bool ok = false;
            const qsizetype size = body.mid(at, end - at).trimmed().toLongLong(&ok, 16);
            if (!ok)
                return body; // not chunked
            if (size == 0)
                break;
            out += body.mid(end + 2, size);
            at = end + 2 + size + 2;
        }
        return out;
    }

    QProcess m_process;
    quint16 m_port = 0;
};

struct Figures {
    std::vector<double> firstToken1, whole1, firstTokenN, wholeN, prompt1, promptN;
    Turn last1, lastN;
};

void record(Figures &figures, int turn, int turns, const Turn &t)
{
    if (turn == 1) {
        figures.firstToken1.push_back(t.firstToken);
        figures.whole1.push_back(t.whole);
        figures.prompt1.push_back(t.promptPerSecond);
        figures.last1 = t;
    } else if (turn == turns) {
        figures.firstTokenN.push_back(t.firstToken);
        figures.wholeN.push_back(t.whole);
        figures.promptN.push_back(t.promptPerSecond);
        figures.lastN = t;
    }
}

double ratio(double ours, double theirs)
{
    return theirs > 0 ? ours / theirs : 0;
}

void benchModel(const QString &label, const QString &model, int turns, int tokens, int runs)
{
    std::printf("\n== %s: %s (%.0f MB)\n",
                qPrintable(label),
                qPrintable(QFileInfo(model).fileName()),
                double(QFileInfo(model).size()) / 1e6);
    std::fflush(stdout);
    std::shared_ptr<ModelContainer> container;
    {
        QTemporaryDir folder;
        QFile::copy(model, folder.filePath(TestModels::textModelName()));
        DirectTokenizerLoader loader(folder.path());
        container = LLMModelFactory::shared().loadContainer(folder.path(), loader);
    }
    QTemporaryDir logs;
    Server server(model, logs.filePath(u"server.log"_s));
    if (!server.waitUntilReady()) {
        QFile log(logs.filePath(u"server.log"_s));
        log.open(QIODevice::ReadOnly);
        std::fprintf(stderr, "llama-server did not start:\n%s\n", log.readAll().right(3000).constData());
        return;
    }
    // What each side does after loading: the text engine prepares its conversation's context
    // (llama-server made its context and warmed up at start); then one short request each, so
    // that neither side's first measured turn is its first request ever. Neither keeps anything
    // that a run's prompts share beyond their first tokens.
    {
        QFuture<void> prepared = container->perform([](ModelContext &context) {
            prepareConversation(MacMLXEngine::textGenerateParameters(), context);
        });
        prepared.waitForFinished();
        (void)ourTurn(*container, u"Hello"_s, 4);
        (void)server.turn(u"Hello"_s, 4);
    }

    Figures ours;
    Figures theirs;
    // Turn by turn, the two alternating, so that both see the same load on a shared machine;
    // each keeps its own conversation. Each turn starts a moment after the other side's: their
    // threads spin on for a few milliseconds after an answer (OpenMP's wait), which would otherwise
    // fall on the next turn's first evaluation, whichever side that is.
    constexpr unsigned long kPauseMs = 50;
    for (int run = 1; run <= runs; ++run) {
        for (int turn = 1; turn <= turns; ++turn) {
            QThread::msleep(kPauseMs);
            record(ours, turn, turns, ourTurn(*container, turnPrompt(run, turn), tokens));
            QThread::msleep(kPauseMs);
            const std::optional<Turn> t = server.turn(turnPrompt(run, turn), tokens);
            if (!t)
                return;
            record(theirs, turn, turns, *t);
        }
    }

    const auto line = [](const char *what, double a, double b, const char *unit, double scale) {
        std::printf("  %-34s %9.1f %-5s %9.1f %-5s %7.3fx\n", what, a * scale, unit, b * scale, unit, ratio(a, b));
    };
    std::printf("  prompt tokens, turn 1 / turn %d:    ours %d / %d (evaluated %d / %d), llama-server %d / %d (evaluated %d / %d)\n",
                turns,
                ours.last1.promptTokens,
                ours.lastN.promptTokens,
                ours.last1.evaluatedTokens,
                ours.lastN.evaluatedTokens,
                theirs.last1.promptTokens,
                theirs.lastN.promptTokens,
                theirs.last1.evaluatedTokens,
                theirs.lastN.evaluatedTokens);
    std::printf("  answer tokens: ours %d, llama-server %d; median of %d runs\n", ours.lastN.answerTokens, theirs.lastN.answerTokens, runs);
    std::printf("  %-34s %15s %15s %8s\n", "", "ours", "llama-server", "ratio");
    line("turn 1 time to first token", median(ours.firstToken1), median(theirs.firstToken1), "ms", 1000);
    line("turn 1 whole answer", median(ours.whole1), median(theirs.whole1), "ms", 1000);
    const QByteArray turnN = QByteArray::number(turns);
    line(("turn " + turnN + " time to first token").constData(), median(ours.firstTokenN), median(theirs.firstTokenN), "ms", 1000);
    line(("turn " + turnN + " whole answer").constData(), median(ours.wholeN), median(theirs.wholeN), "ms", 1000);
    line("prompt processing, turn 1", median(ours.prompt1), median(theirs.prompt1), "tok/s", 1);
    line(("prompt processing, turn " + turnN).constData(), median(ours.promptN), median(theirs.promptN), "tok/s", 1);
    std::printf("  turn %d time to first token: %.3fx llama-server's (target <= 1.1x)\n",
                turns,
                ratio(median(ours.firstTokenN), median(theirs.firstTokenN)));
    std::fflush(stdout);
}

// make-test-model's realistic shape: 16 layers, 1536 wide, f16, the Gemma 4 vocabulary.
std::optional<QString> makeRealisticModel(const QString &folder)
{
    const QString path = folder + u"/realistic.gguf"_s;
    QProcess maker;
    maker.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    maker.start(QStringLiteral(QUORVINEX_MAKE_TEST_MODEL),
                {u"text"_s,
                 u"--vocab"_s,
                 QStringLiteral(QUORVINEX_TEST_VOCAB),
                 u"--out"_s,
                 path,
                 u"--type"_s,
                 u"f16"_s,
                 u"--context"_s,
                 u"8192"_s,
                 u"--layers"_s,
                 u"16"_s,
                 u"--embd"_s,
                 u"1536"_s});
    if (!maker.waitForFinished(600'000) || maker.exitCode() != 0) {
        std::fprintf(stderr, "make-test-model failed: %s\n", maker.readAllStandardOutput().constData());
        return std::nullopt;
    }
    return path;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int turns = std::max(2, environmentNumber("QUORVINEX_BENCH_TURNS", 10));
    const int tokens = std::max(1, environmentNumber("QUORVINEX_BENCH_TOKENS", 48));
    const int runs = std::max(1, environmentNumber("QUORVINEX_BENCH_RUNS", 2));
    const bool realistic = environmentNumber("QUORVINEX_BENCH_REALISTIC", 1, 0) != 0;
    WorkerCount::setThreadCount(environmentNumber("QUORVINEX_BENCH_THREADS", 0, 0));
    LlamaBackend::ensureInitialized();
    std::printf("threads: ours %d (default %s), llama.cpp's own choice %d (llama-server's default)\n",
                WorkerCount::threadCount(),
                qEnvironmentVariableIsSet("QUORVINEX_BENCH_THREADS") ? "overridden" : "kept",
                int(common_cpu_get_num_math()));
    std::printf("conversation of %d turns, each adding about 150 tokens; %d answer tokens; text engine settings\n", turns, tokens);

    benchModel(u"tiny bench model"_s, TestModels::benchModelPath(), turns, tokens, runs);
    if (realistic) {
        QTemporaryDir folder;
        if (const std::optional<QString> path = makeRealisticModel(folder.path()))
            benchModel(u"realistic model"_s, *path, turns, tokens, runs);
    }
    return 0;
}
