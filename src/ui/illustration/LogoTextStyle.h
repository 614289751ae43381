#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

// What the animated logo shows behind its star: particles only, the product word circling it, or
// the product word's letters in the particles' place. QML writes LogoTextStyle.CirclingWord.
namespace LogoTextStyle
{
Q_NAMESPACE
QML_ELEMENT

enum Value { None, CirclingWord, LettersAsDots };
Q_ENUM_NS(Value)
} // namespace LogoTextStyle
