#include "ModelKind.h"

#include "DesktopAPI.h"

QString modelFolderName(ModelKind kind)
{
    return kind == ModelKind::base ? QStringLiteral("Base") : QStringLiteral("Eye");
}

QString modelLabelPrefix(ModelKind kind)
{
    return kind == ModelKind::base ? QStringLiteral("base") : QStringLiteral("vision");
}

QString modelTitle(ModelKind kind)
{
    return kind == ModelKind::base ? QStringLiteral("Quorvinex Base") : QStringLiteral("Quorvinex Eye");
}

const QUrl &modelManifestURL(ModelKind kind)
{
    return kind == ModelKind::base ? DesktopAPI::baseModelVersionURL() : DesktopAPI::visionModelVersionURL();
}
