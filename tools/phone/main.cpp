// quorvinex-phone: plays the phone app against the local service. It approves the waiting
// desktop, or sends one chat or OCR query through the relay and prints the answer.
//
// usage: quorvinex-phone --service <base URL> [--ca <file>] approve
//        quorvinex-phone --service <base URL> [--ca <file>] chat <message> [--system <text>]
//        quorvinex-phone --service <base URL> [--ca <file>] ocr <image file> [--instruction <text>]

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <QUuid>
#include <QWebSocket>

#include <cstdio>

using namespace Qt::Literals::StringLiterals;

namespace
{

// Returns the exit code so that main can report and leave in one statement. The socket and timer
// handlers ignore the result and set the code themselves.
int fail(const QString &message)
{
    std::fprintf(stderr, "quorvinex-phone: %s\n", qPrintable(message));
    return 1;
}

// Answers go to stdout and failures to stderr, so the answer can be piped on its own.
void print(const QString &text)
{
    std::printf("%s\n", text.toUtf8().constData());
    std::fflush(stdout);
}

} // namespace

// The command is turned into one JSON frame before the network is touched, so a bad command or
// unreadable file fails early. The socket handlers then send it, print the answer and leave the
// result in exitCode.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(u"Plays the phone app against the local service."_s);
    parser.addHelpOption();
    parser.addOption({u"service"_s, u"The service base URL."_s, u"url"_s, u"https://127.0.0.1:8443/quorvinex-app"_s});
    parser.addOption({u"ca"_s, u"A CA certificate to trust (PEM)."_s, u"file"_s});
    parser.addOption({u"system"_s, u"The chat's system instruction."_s, u"text"_s});
    parser.addOption({u"instruction"_s, u"What to read in the image."_s, u"text"_s, u"Read all text in the image."_s});
    parser.addOption({u"timeout"_s, u"Seconds to wait for the answer."_s, u"seconds"_s, u"300"_s});
    parser.addPositionalArgument(u"command"_s, u"approve, chat <message> or ocr <image file>"_s);
    parser.process(app);

    const QStringList arguments = parser.positionalArguments();
    // Without arguments this is an empty string, which matches no command and ends in the help
    // text.
    const QString command = arguments.value(0);
    QJsonObject frame;
    if (command == "approve"_L1) {
        frame = {{u"type"_s, u"approve"_s}};
    } else if (command == "chat"_L1 && arguments.size() == 2) {
        // The system key is sent in each chat, as an empty string when the option is not given.
        const QJsonObject payload{{u"system"_s, parser.value(u"system"_s)}, {u"user"_s, arguments.at(1)}};
        frame = {{u"type"_s, u"query"_s}, {u"endpoint"_s, u"chat"_s}, {u"payload"_s, payload}};
    } else if (command == "ocr"_L1 && arguments.size() == 2) {
        QFile image(arguments.at(1));
        if (!image.open(QIODevice::ReadOnly))
            return fail(u"cannot read %1: %2"_s.arg(image.fileName(), image.errorString()));
        // The whole image travels inside the JSON text, and Base64 makes it a third larger: 3
        // bytes become 4 characters.
        const QJsonObject payload{{u"image_base64"_s, QString::fromLatin1(image.readAll().toBase64())},
                                  {u"instruction"_s, parser.value(u"instruction"_s)}};
        frame = {{u"type"_s, u"query"_s}, {u"endpoint"_s, u"ocr"_s}, {u"payload"_s, payload}};
    } else {
        // showHelp ends the process with code 2, so the code below runs only with a filled frame.
        parser.showHelp(2);
    }
    // Ties the answer to this query. An approval carries no id, as it waits for no answer.
    const QString requestID = QUuid::createUuid().toString(QUuid::WithoutBraces);
    if (frame.value(u"type"_s) == u"query"_s)
        frame.insert(u"request_id"_s, requestID);

    // This has to come before the socket is created, because the socket takes its TLS settings
    // from the default configuration. The certificates are added to the system's own, not put in
    // their place.
    if (parser.isSet(u"ca"_s)) {
        const QList<QSslCertificate> certificates = QSslCertificate::fromPath(parser.value(u"ca"_s));
        if (certificates.isEmpty())
            return fail(u"no certificate in %1"_s.arg(parser.value(u"ca"_s)));
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.addCaCertificates(certificates);
        QSslConfiguration::setDefaultConfiguration(configuration);
    }

    QString url = parser.value(u"service"_s);
    // Only the scheme changes; host, port and path stay, and the phone endpoint is appended when
    // the socket opens.
    url.replace("https://"_L1, "wss://"_L1);
    QWebSocket socket;
    // Starts as failure, so a connection that closes before an answer arrives ends with 1.
    int exitCode = 1;
    QObject::connect(&socket, &QWebSocket::connected, &app, [&] {
        socket.sendTextMessage(QString::fromUtf8(QJsonDocument(frame).toJson(QJsonDocument::Compact)));
        if (command == "approve"_L1) {
            print(u"approval sent"_s);
            exitCode = 0;
            // Nothing confirms an approval, so success means it was sent. The short delay gives
            // the message time to leave before the socket closes.
            QTimer::singleShot(200, &app, [&] {
                socket.close();
            });
        }
    });
    QObject::connect(&socket, &QWebSocket::textMessageReceived, &app, [&](const QString &text) {
        const QJsonObject reply = QJsonDocument::fromJson(text.toUtf8()).object();
        // Frames with another id, or none, are skipped and the wait goes on until the timeout.
        if (reply.value(u"request_id"_s).toString() != requestID)
            return;
        const QJsonObject payload = reply.value(u"payload"_s).toObject();
        // An error reply leaves exitCode at 1; the close below then ends the program with it.
        if (reply.value(u"type"_s) == u"error"_s) {
            fail(reply.value(u"message"_s).toString());
        } else if (command == "chat"_L1) {
            // The reasoning line is printed only if the reply has that key, while a missing answer
            // prints as empty text.
            if (payload.contains(u"reasoning"_s))
                print(u"reasoning: "_s + payload.value(u"reasoning"_s).toString());
            print(u"answer: "_s + payload.value(u"answer"_s).toString());
            exitCode = 0;
        } else {
            print(u"text: "_s + payload.value(u"text"_s).toString());
            exitCode = 0;
        }
        socket.close();
    });
    // The normal way out: closing the socket above leads here, and the event loop ends with the
    // code set by then.
    QObject::connect(&socket, &QWebSocket::disconnected, &app, [&] {
        app.exit(exitCode);
    });
    // The overload has to be named because error is also the name of a getter.
    QObject::connect(&socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), &app, [&](QAbstractSocket::SocketError) {
        fail(socket.errorString());
        app.exit(1);
    });
    // The clock starts before the connection is opened, so connecting counts toward the limit: the
    // default of 300 gives 300000 ms for everything.
    QTimer::singleShot(parser.value(u"timeout"_s).toInt() * 1000, &app, [&] {
        fail(u"no answer in time"_s);
        app.exit(1);
    });
    // Opened last, once the handlers are connected, so that no signal is missed.
    socket.open(QUrl(url + u"/network/phone"_s));
    return app.exec();
}
