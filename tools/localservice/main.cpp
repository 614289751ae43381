// quorvinex-local-service: the service's external side on this machine, for the demo and manual
// checks. Signs in any account, pairs devices, serves the models encrypted with the given key,
// and relays phone queries (see quorvinex-phone) to the desktop once a phone has approved it.
//
// usage: quorvinex-local-service --model-key <Base64> --base <folder> --eye <folder>
//                                [--port 8443] [--ca-out <file>]

#include "TestCertificates.h"
#include "TestModels.h"
#include "TestPairing.h"
#include "TestRelay.h"
#include "TestService.h"
#include "models/ModelDecryptor.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QUuid>

#include <cstdio>

using namespace Qt::Literals::StringLiterals;
using Reply = TestService::Reply;

namespace
{

// Every message of this tool goes through here to stdout, failures included; the exit code tells a
// failure apart.
void say(const QString &text)
{
    std::printf("local-service: %s\n", text.toUtf8().constData());
    // Redirected output is buffered in blocks, so without the flush a script reading a pipe would
    // see the messages late.
    std::fflush(stdout);
}

// Id128 writes the random UUID as 32 hex digits without braces or hyphens. The value is not kept,
// so a token handed out here cannot be checked later.
QString token()
{
    return QUuid::createUuid().toString(QUuid::Id128);
}

// Shared by sign-in and refresh. Each call makes a new pair, and the stated lifetime is one hour.
Reply tokens()
{
    return Reply::json(200, QJsonObject{{u"access_token"_s, token()}, {u"refresh_token"_s, token()}, {u"expires_in"_s, 3600}});
}

// Serves every file of `folder` encrypted, with its manifest at `manifestURL`.
bool serveModel(TestService &service, const QUrl &manifestURL, const QString &folder, const QString &labelPrefix, const QByteArray &key)
{
    QList<std::pair<QString, QByteArray>> files;
    // Subfolders are not entered and hidden files are left out. A folder that does not exist gives
    // an empty list too, and so ends at the check for no files below.
    const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files, QDir::Name);
    for (const QFileInfo &entry : entries) {
        QFile file(entry.filePath());
        // One unreadable file gives up the whole model: nothing has been handed to the service
        // yet, so no partial set is served.
        if (!file.open(QIODevice::ReadOnly)) {
            say(u"cannot read %1: %2"_s.arg(entry.filePath(), file.errorString()));
            return false;
        }
        // The counter-mode transform encrypts as it decrypts.
        files.append({entry.fileName(), ModelDecryptor::decryptModelFile(file.readAll(), key, labelPrefix + u'/' + entry.fileName())});
        // The size is that of the encrypted bytes. The label printed here, such as base/name, is
        // also the one the file was encrypted under, so renaming a file or changing the prefix
        // changes its ciphertext.
        say(u"serving %1/%2 (%3 bytes)"_s.arg(labelPrefix, entry.fileName()).arg(files.constLast().second.size()));
    }
    if (files.isEmpty()) {
        say(u"no files in %1"_s.arg(folder));
        return false;
    }
    TestModels::serveModel(service, manifestURL, labelPrefix, files);
    return true;
}

} // namespace

// Returns 2 for bad options and 1 when a step of the setup fails; otherwise it runs until the
// event loop ends.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(u"The service's external side on this machine."_s);
    parser.addHelpOption();
    parser.addOption({u"port"_s, u"Port on 127.0.0.1."_s, u"port"_s, u"8443"_s});
    parser.addOption({u"ca-out"_s, u"Where to write the CA certificate the app must trust."_s, u"file"_s});
    parser.addOption({u"model-key"_s, u"The model key (Base64 of 32 bytes)."_s, u"key"_s});
    parser.addOption({u"base"_s, u"Folder of the plain Base model files."_s, u"folder"_s});
    parser.addOption({u"eye"_s, u"Folder of the plain Eye model files."_s, u"folder"_s});
    parser.addOption({u"relay-segment"_s, u"The relay's last path segment."_s, u"segment"_s, u"relay"_s});
    parser.process(app);

    // Decoding skips characters that are not Base64 instead of failing, and a missing option
    // decodes to nothing. The length check below is therefore what catches an absent or damaged
    // key.
    const QByteArray key = QByteArray::fromBase64(parser.value(u"model-key"_s).toLatin1());
    if (key.size() != 32 || !parser.isSet(u"base"_s) || !parser.isSet(u"eye"_s)) {
        say(u"--model-key (32 bytes in Base64), --base and --eye are required"_s);
        return 2;
    }

    TestService service;
    if (!service.start(quint16(parser.value(u"port"_s).toUInt()))) {
        say(u"cannot listen on 127.0.0.1:%1: %2"_s.arg(parser.value(u"port"_s), service.errorString()));
        return 1;
    }
    if (parser.isSet(u"ca-out"_s)) {
        // QFile::copy refuses to overwrite, so a file left by an earlier run has to go first. A
        // failed removal needs no check: if the old file is still there, the copy fails and
        // reports it.
        QFile::remove(parser.value(u"ca-out"_s));
        if (!QFile::copy(TestCertificates::shared().caFile, parser.value(u"ca-out"_s))) {
            say(u"cannot write %1"_s.arg(parser.value(u"ca-out"_s)));
            return 1;
        }
    }
    // Routes are registered by path, while the manifests further down need the full URL.
    const QString api = service.baseURL().path();

    // There is no account list: two non-empty strings are enough. A field that is absent or not a
    // string reads as empty and gets the 401.
    service.route("POST", api + u"/authenticate"_s, [](const TestService::Request &request) {
        const QJsonObject body = request.json();
        if (body.value(u"username"_s).toString().isEmpty() || body.value(u"password"_s).toString().isEmpty())
            return Reply::json(401,
                               QJsonObject{{u"error"_s, u"invalid_grant"_s}, {u"error_description"_s, u"Wrong e-mail or password."_s}});
        say(u"signed in %1"_s.arg(body.value(u"username"_s).toString()));
        return tokens();
    });
    // The request is not looked at, so a refresh succeeds whatever token it carries.
    service.route("POST", api + u"/refresh"_s, [](const TestService::Request &) {
        return tokens();
    });

    // Pairing holds on to the service and the relay by way of its constructor, so the order
    // matters: locals are destroyed in reverse, pairing first and the service last.
    TestRelay relay(service, parser.value(u"relay-segment"_s));
    TestPairing pairing(service, relay);
    // These two handlers just report; the approval itself comes from the phone tool.
    QObject::connect(&pairing, &TestPairing::registered, &app, [](qint64 id, const QString &deviceName) {
        say(u"device %1 (\"%2\") asks to pair; approve it with: quorvinex-phone approve"_s.arg(id).arg(deviceName));
    });
    QObject::connect(&pairing, &TestPairing::approved, &app, [] {
        say(u"the phone approved the desktop"_s);
    });

    const QString base = service.baseURL().toString();
    // The Base model goes first, and if it fails the Eye folder is not read. The Eye files are
    // labelled vision, not eye, in both the manifest URL and the label prefix.
    if (!serveModel(service, QUrl(base + u"/model/version/macos/gemma4-finetuned"_s), parser.value(u"base"_s), u"base"_s, key)
        || !serveModel(service, QUrl(base + u"/model/version/macos/vision"_s), parser.value(u"eye"_s), u"vision"_s, key))
        return 1;

    // Printed after the routes and both models are in place, so a script can wait for this line
    // before it starts the desktop.
    say(u"listening at %1"_s.arg(service.baseURL().toString()));
    return app.exec();
}
