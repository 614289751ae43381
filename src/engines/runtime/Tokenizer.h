#pragma once

#include <QList>
#include <QString>
#include <QVariantMap>

#include <optional>

using TokenId = qint64;
using TokenIds = QList<TokenId>;

// The runtime's view of a tokenizer: what it needs to turn prompts into token ids and generated ids
// back into text. Implementations are immutable and usable from any thread.
class Tokenizer
{
public:
    virtual ~Tokenizer() = default;

    [[nodiscard]] virtual TokenIds encode(const QString &text, bool addSpecialTokens) const = 0;
    [[nodiscard]] virtual QString decode(const TokenIds &tokens, bool skipSpecialTokens) const = 0;
    [[nodiscard]] virtual std::optional<TokenId> convertTokenToId(const QString &token) const = 0;
    [[nodiscard]] virtual std::optional<QString> convertIdToToken(TokenId id) const = 0;
    [[nodiscard]] virtual std::optional<QString> bosToken() const = 0;
    [[nodiscard]] virtual std::optional<QString> eosToken() const = 0;
    [[nodiscard]] virtual std::optional<QString> unknownToken() const = 0;
    // Renders the model's chat template and encodes the result. Messages, tools and the additional
    // context are JSON-like maps ("role", "content", ...). Throws when the template cannot render.
    [[nodiscard]] virtual TokenIds applyChatTemplate(const QList<QVariantMap> &messages,
                                                     const std::optional<QList<QVariantMap>> &tools,
                                                     const std::optional<QVariantMap> &additionalContext) const = 0;
};
