#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

// The two on-device models, in a gadget so views can read them. Compared and hashed by case;
// capitalised for QML.
class ModelKinds
{
    Q_GADGET

public:
    enum class ModelKind { Base, Eye };
    Q_ENUM(ModelKind)
};

using ModelKind = ModelKinds::ModelKind;

// The folder below the models root: "Base" or "Eye".
[[nodiscard]] QString modelFolderName(ModelKind kind);
// Prefix of the decryption label (prefix + "/" + file name): "base" or "vision".
[[nodiscard]] QString modelLabelPrefix(ModelKind kind);
// Title of the download pill: "Quorvinex Base" or "Quorvinex Eye".
[[nodiscard]] QString modelTitle(ModelKind kind);
// Where the kind's manifest is fetched.
[[nodiscard]] const QUrl &modelManifestURL(ModelKind kind);
