// A load that stops halfway: stages the encrypted model of a folder through the engines' staging,
// prints "staged <folder>" and waits, the model staged, until its standard input closes. Tests run
// it beside themselves as "another process in the middle of a load", and kill it to leave what a
// crash during a load leaves.
//
// usage: staging-holder <prefix> <encrypted model folder> <key Base64> <label prefix>
#include "engines/common/ModelStaging.h"
#include "engines/runtime/ModelContainer.h"

#include <QByteArray>
#include <QString>

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: staging-holder <prefix> <encrypted model folder> <key Base64> <label prefix>\n");
        return 2;
    }
    const std::optional<QByteArray> key = ModelStaging::decodeModelKey(QString::fromLocal8Bit(argv[3]));
    if (!key) {
        std::fprintf(stderr, "staging-holder: the key is not Base64\n");
        return 2;
    }
    try {
        (void)ModelStaging::stageAndLoad(QString::fromLocal8Bit(argv[1]),
                                         QString::fromLocal8Bit(argv[2]),
                                         *key,
                                         QString::fromLocal8Bit(argv[4]),
                                         {},
                                         [](const QString &staging) {
                                             std::printf("staged %s\n", staging.toLocal8Bit().constData());
                                             std::fflush(stdout);
                                             std::string line;
                                             while (std::getline(std::cin, line)) { }
                                             return std::shared_ptr<ModelContainer>();
                                         });
    } catch (const std::exception &error) {
        std::fprintf(stderr, "staging-holder: %s\n", error.what());
        return 1;
    }
    return 0;
}
