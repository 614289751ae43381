#pragma once

#include <QJsonValue>

#include <optional>

// A JSON number that is a whole number within qint64's range; none for fractions, numbers out of
// range and every other type.
[[nodiscard]] std::optional<qint64> jsonWholeNumber(const QJsonValue &value);
