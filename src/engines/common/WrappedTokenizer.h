/*
 * Declares a tokenizer that stands in front of another one and shares ownership of it. Callers use
 * the common interface, and code that needs the wrapped object itself can take it from the
 * accessor.
 */
#pragma once

#include "engines/runtime/Tokenizer.h"

#include <memory>

// Presents the tokenizer library's tokenizer through the runtime's tokenizer interface: every
// operation forwards to `inner` with the same arguments and returns its result unchanged.
class WrappedTokenizer final : public Tokenizer
{
public:
    explicit WrappedTokenizer(std::shared_ptr<const Tokenizer> inner);

    // Returns a reference to the member, valid only as long as this wrapper. Copy the shared
    // pointer to keep the tokenizer beyond that.
    [[nodiscard]] const std::shared_ptr<const Tokenizer> &inner() const
    {
        return m_inner;
    }

    [[nodiscard]] TokenIds encode(const QString &text, bool addSpecialTokens) const override;
    [[nodiscard]] QString decode(const TokenIds &tokens, bool skipSpecialTokens) const override;
    [[nodiscard]] std::optional<TokenId> convertTokenToId(const QString &token) const override;
    [[nodiscard]] std::optional<QString> convertIdToToken(TokenId id) const override;
    [[nodiscard]] std::optional<QString> bosToken() const override;
    [[nodiscard]] std::optional<QString> eosToken() const override;
    [[nodiscard]] std::optional<QString> unknownToken() const override;
    [[nodiscard]] TokenIds applyChatTemplate(const QList<QVariantMap> &messages,
                                             const std::optional<QList<QVariantMap>> &tools,
                                             const std::optional<QVariantMap> &additionalContext) const override;

private:
    // Set once by the constructor and never replaced by a member; const, so only the const
    // operations can be called through it.
    std::shared_ptr<const Tokenizer> m_inner;
};
