// Fuzzes how the editor view reads the editor page's messages: the input is one message,
// read as a save ("body:"), a lock ("lock:"), a caret position ("editor-position:") and a
// copy of the page's text ("draft:", "draft-open:", "draft-changes:", "draft-base:"), whatever
// its prefix; a copy message is then handed to a copy of a short text, whatever node it names.
// A message may be refused, never crash; what a reader accepts must say what the page sent, a
// copy that takes a change has the length the change says, and it holds unsaved text exactly
// when it took a change or a whole text that is not the text it grew from (a text taken as
// its base never is).
#include "views/editor/KolvaEditorDraft.h"
#include "views/editor/KolvaEditorMessage.h"

#include "core/KolvaGuidText.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <optional>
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
    const KolvaEditorMessage::Draft draft = KolvaEditorMessage::readDraft(message);
    if (draft.wellFormed) {
        if (!message.ends_with(draft.text))
            __builtin_trap();
        GUID id{};
        id.Data1 = 1;
        KolvaEditorDraft copy;
        const QString opened = QString::fromUtf8("一行目\n二行目\xF0\x9F\x98\x80");
        copy.opened(id, "一行目\r\n二行目\xF0\x9F\x98\x80");
        (void)copy.pageOpened(id, 0);
        KolvaEditorDraft::Outcome outcome = KolvaEditorDraft::Outcome::Ignored;
        if (draft.kind == KolvaEditorMessage::Draft::Kind::Changes)
            outcome = copy.changes(id, draft.seq, draft.lengthBefore, draft.lengthAfter, draft.text);
        else if (draft.kind == KolvaEditorMessage::Draft::Kind::Whole)
            outcome = copy.whole(id, draft.seq, draft.text);
        else if (draft.kind == KolvaEditorMessage::Draft::Kind::Base)
            outcome = copy.base(id, draft.seq, draft.text);
        const bool applied = outcome == KolvaEditorDraft::Outcome::Applied;
        const std::optional<KolvaEditorDraft::Unsaved> unsaved = copy.unsaved();
        if (unsaved && (!applied || draft.kind == KolvaEditorMessage::Draft::Kind::Base))
            __builtin_trap();
        if (applied && !unsaved) {
            QString text = QString::fromStdString(draft.text);
            text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
            const bool backToOpened = draft.kind == KolvaEditorMessage::Draft::Kind::Changes
                                          ? draft.lengthAfter == static_cast<uint64_t>(opened.size())
                                          : text == opened;
            if (draft.kind != KolvaEditorMessage::Draft::Kind::Base && !backToOpened)
                __builtin_trap();
        }
        if (draft.kind == KolvaEditorMessage::Draft::Kind::Changes && unsaved &&
            static_cast<uint64_t>(QString::fromStdString(unsaved->text).size()) != draft.lengthAfter)
            __builtin_trap();
    }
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
