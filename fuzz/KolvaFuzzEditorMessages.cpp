// Fuzzes how the editor view reads the editor page's messages: the input is one message,
// read as a save ("body:"), a lock ("lock:") and a caret position ("editor-position:"),
// whatever its prefix. A message may be refused, never crash; what a reader accepts must
// say what the page sent.
#include "views/editor/KolvaEditorMessage.h"

#include "core/KolvaGuidText.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view message(reinterpret_cast<const char*>(data), size);
    const KolvaEditorMessage::Body body = KolvaEditorMessage::readBody(message);
    if (body.fault == KolvaEditorMessage::Body::Fault::None) {
        // The answer names the save by the page's own id text, and the stored text is the
        // message's tail, byte for byte.
        if (s_guidFromString(body.idText) != body.nodeId || !message.ends_with(body.text) ||
            message.size() < body.text.size() + body.idText.size() + 7)
            __builtin_trap();
    }
    const KolvaEditorMessage::Lock lock = KolvaEditorMessage::readLock(message);
    if (lock.nodeId && !lock.wellFormed)
        __builtin_trap();
    (void)KolvaEditorMessage::readPosition(message);
    for (size_t n = 1; n <= 5; ++n) {
        const auto fields = KolvaEditorMessage::splitFields(message, n);
        if (!fields)
            continue;
        size_t length = n - 1; // the colons between the fields
        for (const std::string& field : *fields)
            length += field.size();
        if (fields->size() != n || length != message.size())
            __builtin_trap();
    }
    return 0;
}
