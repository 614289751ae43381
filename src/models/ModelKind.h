#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

namespace ModelKinds {
Q_NAMESPACE

// The two on-device models. Compared and hashed by case; capitalised for QML.
enum class ModelKind { Base, Eye };
Q_ENUM_NS(ModelKind)

} // namespace ModelKinds

using ModelKinds::ModelKind;

// The folder below the models root: "Base" or "Eye".
[[nodiscard]] QString modelFolderName(ModelKind kind);
// Prefix of the decryption label (prefix + "/" + file name): "base" or "vision".
[[nodiscard]] QString modelLabelPrefix(ModelKind kind);
// Title of the download pill: "Quorvinex Base" or "Quorvinex Eye".
[[nodiscard]] QString modelTitle(ModelKind kind);
// Where the kind's manifest is fetched.
[[nodiscard]] const QUrl &modelManifestURL(ModelKind kind);
