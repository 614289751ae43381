#include "engines/runtime/LlamaHandles.h"

#include <chat.h>

void ChatTemplatesDeleter::operator()(common_chat_templates *templates) const
{
    common_chat_templates_free(templates);
}
