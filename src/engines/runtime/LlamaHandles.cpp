/*
 * Hands chat templates back to llama.cpp's own free call, as the deleter behind ChatTemplatesPtr.
 */
#include "engines/runtime/LlamaHandles.h"

#include <chat.h>

void freeChatTemplates(common_chat_templates *templates)
{
    common_chat_templates_free(templates);
}
