// One short answer of a text model on the processor, chosen greedily: prints the new tokens' ids on
// one line. Tests and benchmarks compare the lines of builds and CPU variants; the CPU backend in
// use is named on standard error.
//
// usage: greedy-answer <GGUF file>
#include "engines/common/DirectTokenizerLoader.h"
#include "engines/runtime/ComputeDevice.h"
#include "engines/runtime/Generate.h"
#include "engines/runtime/LLMModelFactory.h"
#include "engines/runtime/ModelContainer.h"
#include "engines/runtime/WorkerCount.h"
#include "engines/text/MacMLXEngine.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>
#include <exception>
#include <stdexcept>

using namespace Qt::Literals::StringLiterals;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: greedy-answer <GGUF file>\n");
        return 2;
    }
    ComputeDevice::setChoice(ComputeDevice::Choice::Cpu);
    WorkerCount::setThreadCount(2);
    try {
        QTemporaryDir folder;
        const QString model = QString::fromLocal8Bit(argv[1]);
        if (!QFile::copy(model, folder.filePath(QFileInfo(model).fileName())))
            throw std::runtime_error("cannot copy the model");
        DirectTokenizerLoader loader(folder.path());
        std::shared_ptr<ModelContainer> container = LLMModelFactory::shared().loadContainer(folder.path(), loader);
        GenerateParameters parameters = MacMLXEngine::textGenerateParameters();
        parameters.temperature = 0;
        parameters.maxTokens = 32;
        QFuture<GenerateResult> future = container->perform([parameters](ModelContext &context) {
            UserInput input;
            input.prompt = MacMLXEngine::buildTurnPrompt(u"You are a helpful assistant."_s, {}, u"Tell me about lighthouses."_s);
            return generate(context.processor->prepare(input), parameters, context, [](const TokenIds &) {
                return GenerateDisposition::more;
            });
        });
        future.waitForFinished();
        QStringList ids;
        for (const auto token : future.result().tokens)
            ids << QString::number(token);
        std::printf("%s\n", qPrintable(ids.join(u' ')));
    } catch (const std::exception &error) {
        std::fprintf(stderr, "greedy-answer: %s\n", error.what());
        return 1;
    }
    return 0;
}
