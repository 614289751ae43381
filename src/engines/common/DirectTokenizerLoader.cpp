/*
 * Wraps the vocabulary read from the given folder in a shared, read-only tokenizer.
 */
#include "engines/common/DirectTokenizerLoader.h"

#include "engines/runtime/VocabularyTokenizer.h"

std::shared_ptr<const Tokenizer> DirectTokenizerLoader::load(const QString &directory)
{
    return std::make_shared<const WrappedTokenizer>(VocabularyTokenizer::load(directory));
}
