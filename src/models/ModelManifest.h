#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

// The JSON object served at a kind's manifest URL: which files make up the model and where they
// are. Decoding is strict: a required key that is missing, null or of the wrong type makes the
// manifest unreadable; unknown keys are ignored.
struct ModelManifest {
    QString version;
    QString modelType;
    std::optional<QString> displayName;
    QString format;
    // Prefix of every file URL: base_url + "/" + file name.
    QString baseURL;
    // File names in download order.
    QStringList files;
    // Listed byte counts; may lack some names.
    QHash<QString, qint64> fileSizes;
    qint64 totalSizeBytes = 0;

    // The manifest, or nullopt with the reason in `error`.
    [[nodiscard]] static std::optional<ModelManifest> fromJson(const QByteArray &json, QString *error = nullptr);
};
