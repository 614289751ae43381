#pragma once

#include <QDebug>
#include <QObject>
#include <QString>

// What a model download is doing, as shown by the download pill. A value: two states are equal
// when their cases are equal and, for a failure, their texts are equal.
class ModelDownloadState
{
    Q_GADGET
    /// Which case this is.
    Q_PROPERTY(ModelDownloadState::Case value READ value CONSTANT)
    /// The text shown for a failure; empty for every other case.
    Q_PROPERTY(QString message READ message CONSTANT)

public:
    // Capitalised because QML only reads enumerators that begin with a capital letter.
    enum class Case { Failed, Idle, Downloading, Paused, Completed, Cancelled };
    Q_ENUM(Case)

    ModelDownloadState() = default;

    [[nodiscard]] static ModelDownloadState failed(const QString &text)
    {
        return {Case::Failed, text};
    }
    [[nodiscard]] static ModelDownloadState idle()
    {
        return {Case::Idle, {}};
    }
    [[nodiscard]] static ModelDownloadState downloading()
    {
        return {Case::Downloading, {}};
    }
    [[nodiscard]] static ModelDownloadState paused()
    {
        return {Case::Paused, {}};
    }
    [[nodiscard]] static ModelDownloadState completed()
    {
        return {Case::Completed, {}};
    }
    // Shown by the pill; no download operation enters it.
    [[nodiscard]] static ModelDownloadState cancelled()
    {
        return {Case::Cancelled, {}};
    }

    [[nodiscard]] Case value() const
    {
        return m_value;
    }
    [[nodiscard]] QString message() const
    {
        return m_message;
    }
    [[nodiscard]] bool is(Case value) const
    {
        return m_value == value;
    }

    friend bool operator==(const ModelDownloadState &, const ModelDownloadState &) = default;

private:
    ModelDownloadState(Case value, QString message)
        : m_value(value)
        , m_message(std::move(message))
    {
    }

    Case m_value = Case::Idle;
    QString m_message;
};

QDebug operator<<(QDebug debug, const ModelDownloadState &state);
