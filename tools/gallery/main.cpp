// quorvinex-gallery: renders every view state listed in the scene files to PNG files, so a person
// can look at them. A test tool, not part of the product.
//
// usage: quorvinex-gallery <output folder> [name filter]

#include <QDir>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlExtensionPlugin>
#include <QUrl>

#include <cstdio>

Q_IMPORT_QML_PLUGIN(Quorvinex_UiPlugin)
Q_IMPORT_QML_PLUGIN(Quorvinex_StandInsPlugin)

using namespace Qt::Literals::StringLiterals;

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() < 2) {
        std::fprintf(stderr, "usage: quorvinex-gallery <output folder> [name filter]\n");
        return 2;
    }
    const QString output = QDir(arguments.at(1)).absolutePath();
    if (!QDir().mkpath(output)) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(output));
        return 1;
    }

    const QString scenesFolder = u":/qt/qml/Quorvinex/Gallery/scenes"_s;
    QVariantList sceneFiles;
    const QStringList names = QDir(scenesFolder).entryList({u"*.qml"_s}, QDir::Files, QDir::Name);
    for (const QString &name : names)
        sceneFiles.append(QUrl(u"qrc"_s + scenesFolder + u'/' + name));

    QQmlApplicationEngine engine;
    engine.addImportPath(u"qrc:/qt/qml"_s);
    engine.setInitialProperties({{u"outputDirectory"_s, output}, {u"sceneFiles"_s, sceneFiles}, {u"filter"_s, arguments.value(2)}});
    QObject::connect(
        &engine,
        &QQmlApplicationEngine::objectCreationFailed,
        &app,
        [] {
            QCoreApplication::exit(1);
        },
        Qt::QueuedConnection);
    engine.load(QUrl(u"qrc:/qt/qml/Quorvinex/Gallery/Gallery.qml"_s));
    return app.exec();
}
