#pragma once

#include "engines/runtime/LlamaHandles.h"
#include "engines/runtime/Tokenizer.h"

#include <QHash>
#include <QString>

#include <memory>
#include <mutex>

// The tokenizer of a GGUF model: llama.cpp's vocabulary of the file, from the model already loaded
// from it or else a vocabulary-only load (no weights, nothing from the network), and the model's
// chat template through llama.cpp's common chat-template support. Immutable after loading, apart
// from the lazily built lookup table and parsed chat template.
class VocabularyTokenizer final : public Tokenizer
{
public:
    // Loads the vocabulary of the language model GGUF in `directory`. Throws ModelRuntimeError.
    [[nodiscard]] static std::shared_ptr<VocabularyTokenizer> load(const QString &directory);

    ~VocabularyTokenizer() override;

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
    VocabularyTokenizer() = default;

    // Loads the vocabulary of one GGUF file. Throws ModelRuntimeError.
    [[nodiscard]] static std::shared_ptr<VocabularyTokenizer> loadFile(const QString &path);

    [[nodiscard]] std::optional<QString> textOf(int32_t id) const;

    // A vocabulary-only load of the file, or the full model already loaded from it.
    std::shared_ptr<llama_model> m_vocabularyModel;
    const llama_vocab *m_vocab = nullptr;
    // Parsed on first use of the chat template.
    mutable std::mutex m_templatesMutex;
    mutable ChatTemplatesPtr m_templates;
    mutable std::once_flag m_lookupOnce;
    mutable QHash<QString, int32_t> m_idsByText;
    std::optional<int32_t> m_unknownId;
};
