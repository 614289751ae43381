/*
 * Maps a model kind to its folder, label prefix, title and manifest address; each function tests
 * only for Base, so any other value gets Eye's answer.
 */
#include "models/ModelKind.h"

#include "service/DesktopAPI.h"

QString modelFolderName(ModelKind kind)
{
    return kind == ModelKind::Base ? QStringLiteral("Base") : QStringLiteral("Eye");
}

QString modelLabelPrefix(ModelKind kind)
{
    // Eye's prefix differs from its folder name.
    return kind == ModelKind::Base ? QStringLiteral("base") : QStringLiteral("vision");
}

QString modelTitle(ModelKind kind)
{
    return kind == ModelKind::Base ? QStringLiteral("Quorvinex Base") : QStringLiteral("Quorvinex Eye");
}

const QUrl &modelManifestURL(ModelKind kind)
{
    return kind == ModelKind::Base ? DesktopAPI::baseModelVersionURL() : DesktopAPI::visionModelVersionURL();
}
#include "moc_ModelKind.cpp"
