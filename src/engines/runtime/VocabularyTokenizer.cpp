/*
 * Converts between text and the token ids of a GGUF model's vocabulary, and renders chat messages
 * with the model's template before encoding them. Loading ends in loadFile(), which sets
 * `m_vocab`, a pointer into the model that `m_vocabularyModel` keeps alive; every other method
 * reads through it. After that only the table of ids by text and the chat templates change: each
 * is built on first use inside a const method, the first under a once flag and the second under a
 * mutex, as several threads may share one tokenizer.
 */
#include "engines/runtime/VocabularyTokenizer.h"

#include "engines/runtime/LoadedModels.h"
#include "engines/runtime/ModelFolder.h"
#include "engines/runtime/ModelRuntimeError.h"

#include <chat.h>
#include <json.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <limits>
#include <string>
#include <vector>

namespace
{

std::string jsonText(const QJsonValue &value)
{
    if (value.isObject())
        return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact).toStdString();
    if (value.isArray())
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact).toStdString();
    // A scalar: wrap it in an array to let QJsonDocument write it, then unwrap.
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    // Cuts off the two brackets: `[true]` is 6 bytes, of which the middle 4 stay. A string keeps
    // its quotes, so the result is still JSON.
    return wrapped.mid(1, wrapped.size() - 2).toStdString();
}

std::string jsonArrayText(const QList<QVariantMap> &maps)
{
    QJsonArray array;
    for (const QVariantMap &map : maps)
        array.append(QJsonObject::fromVariantMap(map));
    return jsonText(array);
}

} // namespace

std::shared_ptr<VocabularyTokenizer> VocabularyTokenizer::load(const QString &directory)
{
    return loadFile(ModelFolder::scan(directory).languageModelPath);
}

std::shared_ptr<VocabularyTokenizer> VocabularyTokenizer::loadFile(const QString &path)
{
    // A large vocabulary costs tens of megabytes: the one of a model already loaded from this file
    // serves, rather than a second copy.
    std::shared_ptr<llama_model> model = LoadedModels::loadedModel(path);
    if (!model)
        model = LoadedModels::loadModelFile(path, true, QStringLiteral("Could not read the tokenizer of “%1”%2"));
    std::shared_ptr<VocabularyTokenizer> tokenizer(new VocabularyTokenizer);
    tokenizer->m_vocab = llama_model_get_vocab(model.get());
    // llama.cpp has no call for the unknown token: the file names it, or a token carries its
    // attribute.
    char idText[32] = {};
    bool named = false;
    if (llama_model_meta_val_str(model.get(), "tokenizer.ggml.unknown_token_id", idText, sizeof idText) > 0) {
        const int id = QByteArray(idText).toInt(&named);
        // An id outside the vocabulary counts as not named, so the search by attribute below still
        // runs.
        named = named && id >= 0 && id < llama_vocab_n_tokens(tokenizer->m_vocab);
        if (named)
            tokenizer->m_unknownId = id;
    }
    // The lowest id with the attribute wins. If there is none, `m_unknownId` stays empty and
    // unknownToken() gives nothing.
    for (int32_t id = 0; !named && id < llama_vocab_n_tokens(tokenizer->m_vocab); ++id) {
        if (llama_vocab_get_attr(tokenizer->m_vocab, id) & LLAMA_TOKEN_ATTR_UNKNOWN) {
            tokenizer->m_unknownId = id;
            break;
        }
    }
    // Moved only now, because the calls above still read through `model`. Moving the pointer
    // leaves the model where it is, so `m_vocab` stays valid.
    tokenizer->m_vocabularyModel = std::move(model);
    return tokenizer;
}

VocabularyTokenizer::~VocabularyTokenizer()
{
    // The templates refer to the vocabulary model; free them first.
    m_templates.reset();
}

TokenIds VocabularyTokenizer::encode(const QString &text, bool addSpecialTokens) const
{
    const QByteArray utf8 = text.toUtf8();
    // Special-token texts in the input (such as turn markers) become their tokens.
    std::vector<llama_token> tokens(size_t(utf8.size()) + 2);
    int32_t count =
        llama_tokenize(m_vocab, utf8.constData(), int32_t(utf8.size()), tokens.data(), int32_t(tokens.size()), addSpecialTokens, true);
    // A negative count is the number of tokens needed, negated: -7 makes room for 7, and the
    // second call fills them.
    if (count < 0) {
        tokens.resize(size_t(-count));
        count =
            llama_tokenize(m_vocab, utf8.constData(), int32_t(utf8.size()), tokens.data(), int32_t(tokens.size()), addSpecialTokens, true);
    }
    if (count < 0)
        throw ModelRuntimeError(QStringLiteral("The text could not be tokenized."));
    TokenIds ids;
    ids.reserve(count);
    for (int32_t i = 0; i < count; ++i)
        ids.append(tokens[size_t(i)]);
    return ids;
}

QString VocabularyTokenizer::decode(const TokenIds &tokens, bool skipSpecialTokens) const
{
    std::vector<llama_token> ids;
    ids.reserve(size_t(tokens.size()));
    const int32_t size = llama_vocab_n_tokens(m_vocab);
    for (const TokenId id : tokens) {
        // Ids the vocabulary does not know decode to nothing rather than reading out of bounds.
        if (id >= 0 && id < size)
            ids.push_back(llama_token(id));
    }
    // A first guess of 8 bytes a token, so 3 tokens get 40; the extra 16 leave a buffer even when
    // no id passed the check.
    std::string text(ids.size() * 8 + 16, '\0');
    // A negative length is the size the text needs.
    const auto detokenize = [&] {
        // The two flags are opposites: skipping drops the special tokens, and not skipping writes
        // them out as their text. The captures are references, so a second call sees the resized
        // buffer.
        return llama_detokenize(m_vocab,
                                ids.data(),
                                int32_t(ids.size()),
                                text.data(),
                                int32_t(text.size()),
                                skipSpecialTokens,
                                !skipSpecialTokens);
    };
    int32_t length = detokenize();
    if (length < 0) {
        text.resize(size_t(-length));
        length = detokenize();
    }
    // Unlike encode(), a failure here gives an empty string rather than an exception.
    if (length < 0)
        return {};
    text.resize(size_t(length));
    return QString::fromStdString(text);
}

// Gives the vocabulary's own spelling of a token, in which a space may appear as a marker
// character, so it can differ from what decode() gives for the same id.
std::optional<QString> VocabularyTokenizer::textOf(int32_t id) const
{
    if (id < 0 || id >= llama_vocab_n_tokens(m_vocab))
        return std::nullopt;
    return QString::fromUtf8(llama_vocab_get_text(m_vocab, id));
}

std::optional<TokenId> VocabularyTokenizer::convertTokenToId(const QString &token) const
{
    // Callers that arrive during the build wait for it to finish; from then on the table is only
    // read, so the lookup below takes no lock.
    std::call_once(m_lookupOnce, [this] {
        const int32_t size = llama_vocab_n_tokens(m_vocab);
        m_idsByText.reserve(size);
        for (int32_t id = 0; id < size; ++id) {
            const QString text = QString::fromUtf8(llama_vocab_get_text(m_vocab, id));
            // The first id of a text wins, as in a vocabulary map.
            if (!m_idsByText.contains(text))
                m_idsByText.insert(text, id);
        }
    });
    const auto found = m_idsByText.constFind(token);
    if (found == m_idsByText.constEnd())
        return std::nullopt;
    return TokenId(found.value());
}

std::optional<QString> VocabularyTokenizer::convertIdToToken(TokenId id) const
{
    // Checked before the cast to 32 bits, which would otherwise wrap a large id onto a valid one:
    // 4294967297 would become 1.
    if (id < 0 || id > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return textOf(int32_t(id));
}

std::optional<QString> VocabularyTokenizer::bosToken() const
{
    // A vocabulary without this token reports -1, which textOf() turns into nothing; eosToken()
    // relies on the same.
    return textOf(llama_vocab_bos(m_vocab));
}

std::optional<QString> VocabularyTokenizer::eosToken() const
{
    return textOf(llama_vocab_eos(m_vocab));
}

std::optional<QString> VocabularyTokenizer::unknownToken() const
{
    return m_unknownId ? textOf(*m_unknownId) : std::nullopt;
}

TokenIds VocabularyTokenizer::applyChatTemplate(const QList<QVariantMap> &messages,
                                                const std::optional<QList<QVariantMap>> &tools,
                                                const std::optional<QVariantMap> &additionalContext) const
{
    common_chat_templates_inputs inputs;
    common_chat_params rendered;
    // Parsing the JSON and rendering the template report errors as standard exceptions; they leave
    // here as ModelRuntimeError, the type that encode() throws too.
    try {
        common_chat_templates *templates = nullptr;
        {
            // The lock covers only the creation. The pointer may be used after it is released
            // because `m_templates` is not replaced until the destructor. If creation throws, it
            // stays empty and the next call tries again.
            std::lock_guard lock(m_templatesMutex);
            if (!m_templates) {
                auto made = common_chat_templates_init(m_vocabularyModel.get(), std::string());
                m_templates.reset(made.release());
            }
            templates = m_templates.get();
        }
        inputs.messages = common_chat_msgs_parse_oaicompat(common_json::parse(jsonArrayText(messages)));
        if (tools)
            inputs.tools = common_chat_tools_parse_oaicompat(common_json::parse(jsonArrayText(*tools)));
        if (additionalContext) {
            for (auto it = additionalContext->constBegin(); it != additionalContext->constEnd(); ++it) {
                const QJsonValue value = QJsonValue::fromVariant(it.value());
                // A boolean sets the field and is also passed on below with the other arguments; a
                // value of another type only reaches the template as an argument.
                if (it.key() == QLatin1String("enable_thinking") && value.isBool())
                    inputs.enable_thinking = value.toBool();
                // The values are stored as JSON text, so the string `high` goes in with its quotes
                // and the number 2 as a bare `2`.
                inputs.chat_template_kwargs[it.key().toStdString()] = jsonText(value);
            }
        }
        rendered = common_chat_templates_apply(templates, inputs);
    } catch (const std::exception &error) {
        throw ModelRuntimeError(QStringLiteral("The chat template could not be applied: %1").arg(QString::fromUtf8(error.what())));
    }
    // The rendering leaves out the begin-of-sequence text when the vocabulary adds the token itself.
    return encode(QString::fromStdString(rendered.prompt), true);
}
