#pragma once

#include <QDebug>
#include <QObject>
#include <QString>

// The load state of one engine, as the dashboard shows it. A value: two states are equal when
// their cases are equal and, for a failure, their texts are equal.
class ModelLoadState
{
    Q_GADGET
    /// Which case this is.
    Q_PROPERTY(ModelLoadState::Case value READ value CONSTANT)
    /// The description of the error that ended the last load; empty for every other case.
    Q_PROPERTY(QString message READ message CONSTANT)

public:
    // Capitalised because QML only reads enumerators that begin with a capital letter.
    enum class Case { Failed, Idle, Loading, Ready };
    Q_ENUM(Case)

    ModelLoadState() = default;

    [[nodiscard]] static ModelLoadState failed(const QString &text)
    {
        return {Case::Failed, text};
    }
    [[nodiscard]] static ModelLoadState idle()
    {
        return {Case::Idle, {}};
    }
    [[nodiscard]] static ModelLoadState loading()
    {
        return {Case::Loading, {}};
    }
    [[nodiscard]] static ModelLoadState ready()
    {
        return {Case::Ready, {}};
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

    friend bool operator==(const ModelLoadState &, const ModelLoadState &) = default;

private:
    ModelLoadState(Case value, QString message)
        : m_value(value)
        , m_message(std::move(message))
    {
    }

    Case m_value = Case::Idle;
    QString m_message;
};

QDebug operator<<(QDebug debug, const ModelLoadState &state);
