/*
 * Passes tokenizer calls straight through to the shared inner tokenizer, with no state, caching or
 * conversion of its own, so special-token handling and chat templates behave as the inner one
 * defines them.
 */
#include "engines/common/WrappedTokenizer.h"

// The pointer is stored unchecked and every operation dereferences it, so it must not be null.
WrappedTokenizer::WrappedTokenizer(std::shared_ptr<const Tokenizer> inner)
    : m_inner(std::move(inner))
{
}

TokenIds WrappedTokenizer::encode(const QString &text, bool addSpecialTokens) const
{
    return m_inner->encode(text, addSpecialTokens);
}

QString WrappedTokenizer::decode(const TokenIds &tokens, bool skipSpecialTokens) const
{
    return m_inner->decode(tokens, skipSpecialTokens);
}

// An empty optional from the inner tokenizer reaches the caller as it is; no fallback token is put
// in its place.
std::optional<TokenId> WrappedTokenizer::convertTokenToId(const QString &token) const
{
    return m_inner->convertTokenToId(token);
}

std::optional<QString> WrappedTokenizer::convertIdToToken(TokenId id) const
{
    return m_inner->convertIdToToken(id);
}

std::optional<QString> WrappedTokenizer::bosToken() const
{
    return m_inner->bosToken();
}

std::optional<QString> WrappedTokenizer::eosToken() const
{
    return m_inner->eosToken();
}

std::optional<QString> WrappedTokenizer::unknownToken() const
{
    return m_inner->unknownToken();
}

TokenIds WrappedTokenizer::applyChatTemplate(const QList<QVariantMap> &messages,
                                             const std::optional<QList<QVariantMap>> &tools,
                                             const std::optional<QVariantMap> &additionalContext) const
{
    return m_inner->applyChatTemplate(messages, tools, additionalContext);
}
