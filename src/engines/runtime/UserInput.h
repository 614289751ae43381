#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariantMap>

#include <optional>
#include <variant>

// What a caller asks of a model, before the input processor turns it into tokens.
struct UserInput {
    // An image as the runtime takes it: tightly packed 8-bit RGB rows.
    struct Image {
        int width = 0;
        int height = 0;
        QByteArray rgb;
    };
    // Limits for images; zero means the processor's default.
    struct Processing {
        qint64 minPixels = 0;
        qint64 maxPixels = 0;
    };

    // Plain prompt text (special-token texts in it become their tokens), or chat messages
    // ("role", "content", ...) rendered with the model's chat template.
    std::variant<QString, QList<QVariantMap>> prompt;
    QList<Image> images;
    std::optional<QList<QVariantMap>> tools;
    std::optional<QVariantMap> additionalContext;
    Processing processing;
};
