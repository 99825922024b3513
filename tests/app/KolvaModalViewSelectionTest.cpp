// The selection dialogs through the program's openers on the real page: register word,
// linked universe and published revision, with their refusals.
#include "KolvaModalKindTestSupport.h"

namespace {

// No members of its own; every helper comes from KolvaModalKindTest.
class KolvaModalViewSelectionTest : public KolvaModalKindTest {};

TEST_F(KolvaModalViewSelectionTest, RegisterWordOffersOnlyTheNodesDictionariesAndWritesTheChosenOne)
{
    // A node outside any work or universe: only the shared dictionary.
    const uint32_t generic = insert(outline().genericRootNode().m_data.m_index, K::Generic, "メモ");
    // The empty last argument leaves the word field blank.
    app->showRegisterWordModal(generic, notify->handle(), "");
    ASSERT_TRUE(waitShown());
    // Only the shared dictionary is offered for this node.
    EXPECT_EQ(text("[...document.querySelectorAll('#register-word-dictionary option')].map(o => o.textContent).join('|')"),
              "共通辞書");
    modal->close();

    // A manuscript of a work that links a universe: work, universe and shared dictionaries.
    const Work work = makeWork("長い話");
    // The markup in the universe name must show as plain text in the option label.
    const uint32_t universe = makeUniverse("<b>世界</b>");
    insert(work.linkedRoot, K::LinkedUniverse, "リンク", universe);
    // The session's own list of applicable dictionaries is the expected answer. The labels checked
    // below are built from it, in the order work, universe, shared.
    const KolvaDictionaryNodes dictionaries = session().loadApplicableDictionaries(work.revision);
    ASSERT_NE(dictionaries.workDictionaryIndex, kNoNodeIndex);
    ASSERT_EQ(dictionaries.universeDictionaryIndices.size(), 1u);
    // 魔導 fills the word field, as the check below confirms.
    app->showRegisterWordModal(work.revision, notify->handle(), "魔導");
    ASSERT_TRUE(waitShown());
    const QString labels =
        text("[...document.querySelectorAll('#register-word-dictionary option')].map(o => o.textContent).join('|')");
    EXPECT_EQ(labels, QString::fromStdString("作品辞書（" + node(dictionaries.workDictionaryIndex).m_name +
                                             "）|ユニバース辞書（" +
                                             node(dictionaries.universeDictionaryIndices[0]).m_name + "）|共通辞書"));
    EXPECT_EQ(text("document.getElementById('register-word-word').value"), "魔導");

    // The page's own check: an empty reading.
    js("document.getElementById('register-word-submit').click()");
    // The empty reading is refused by the page itself, before anything is sent to the native side.
    EXPECT_TRUE(waitError("register-word", "読みを入力してください"));

    // An index the dialog did not offer (the work itself) is refused natively; nothing written.
    sendFromPage({{"type", "modal:register-word:submit"},
                  {"payload", {{"dictionaryIndex", work.works}, {"word", "a"}, {"yomi", "b"}, {"memo", ""}}}});
    EXPECT_TRUE(waitError("register-word", "invalid dictionary index."));
    // The refusal appears both on the error line and as a shown message dialog.
    EXPECT_EQ(dialogs.texts().back(), "invalid dictionary index.");
    // A comma is the session's refusal, shown the same way.
    const std::string before = session().loadDocument(dictionaries.universeDictionaryIndices[0]).body;
    sendFromPage({{"type", "modal:register-word:submit"},
                  {"payload",
                   {{"dictionaryIndex", dictionaries.universeDictionaryIndices[0]}, {"word", "魔,導"}, {"yomi", "まどう"},
                    {"memo", ""}}}});
    // Two dialogs have been shown so far: the index refusal, then this one.
    ASSERT_TRUE(s_waitFor([&] { return dialogs.shown.size() >= 2; }));
    EXPECT_NE(dialogs.texts().back(), "invalid dictionary index.");
    // The session's message is shown on the error line with the same text as the message dialog.
    EXPECT_EQ(errorLine("register-word").toStdString(), dialogs.texts().back());
    EXPECT_EQ(session().loadDocument(dictionaries.universeDictionaryIndices[0]).body, before);

    // The user's own submit: the universe dictionary, read back from its body.
    js(QStringLiteral("document.getElementById('register-word-dictionary').value = '%1';"
                      "document.getElementById('register-word-yomi').value = ' まどう ';"
                      "document.getElementById('register-word-memo').value = '魔法';"
                      "document.getElementById('register-word-submit').click();")
           .arg(dictionaries.universeDictionaryIndices[0]));
    // A token of zero means the dialog closed after the successful submit.
    ASSERT_TRUE(s_waitFor([&] { return frame->currentModalToken() == 0; }));
    // The body line holds the word, the memo, and then the reading, with the spaces around " まどう "
    // trimmed.
    EXPECT_NE(session().loadDocument(dictionaries.universeDictionaryIndices[0]).body.find("魔導,魔法,まどう"),
              std::string::npos);
}

TEST_F(KolvaModalViewSelectionTest, LinkedUniverseOffersTheOthersAndRefusesALinkedOne)
{
    const Work work = makeWork("作品");
    const uint32_t alpha = makeUniverse("<i>アルファ</i>");
    const uint32_t beta = makeUniverse("ベータ");
    // Only alpha is linked, so it is offered but disabled.
    insert(work.linkedRoot, K::LinkedUniverse, "リンク（アルファ）", alpha);

    // Opens the dialog for the work's linked root at insert position 1, which is right after
    // alpha's link.
    app->showChooseLinkedUniverseModal(work.revision, work.linkedRoot, 1, notify->handle());
    ASSERT_TRUE(waitShown());
    // A "!" marks a disabled option. Alpha is labelled as linked, and its markup shows as text.
    EXPECT_EQ(text("[...document.querySelectorAll('#choose-linked-universe-select option')]"
                   ".map(o => o.textContent + (o.disabled ? '!' : '')).join('|')"),
              "<i>アルファ</i>（リンク済み）!|ベータ");
    // The preselected value is beta, the only option still enabled.
    EXPECT_EQ(text("document.getElementById('choose-linked-universe-select').value"), QString::number(beta));

    // Forged submits: the linked one, and a node that is no universe.
    sendFromPage({{"type", "modal:choose-linked-universe:submit"}, {"payload", {{"universeIndex", alpha}}}});
    // Even though alpha is already disabled on the page, a forged submit naming it is refused
    // natively as well.
    EXPECT_TRUE(waitError("choose-linked-universe", "リンク済みの世界観です。"));
    sendFromPage({{"type", "modal:choose-linked-universe:submit"}, {"payload", {{"universeIndex", work.works}}}});
    EXPECT_TRUE(waitError("choose-linked-universe", "invalid universe index."));
    // Neither forged submit added a link.
    EXPECT_EQ(node(work.linkedRoot).m_children.size(), 1u);

    js("document.getElementById('choose-linked-universe-submit').click()");
    ASSERT_TRUE(s_waitFor([&] { return node(work.linkedRoot).m_children.size() == 2; }));
    // The new link lands at position 1, as requested, and takes its name from the universe.
    const KolvaOutlineNodeData link = node(node(work.linkedRoot).m_children[1]);
    EXPECT_EQ(link.m_name, "リンク（ベータ）");
    EXPECT_EQ(link.m_linkTo, beta);
    EXPECT_EQ(link.m_kind, K::LinkedUniverse);
    EXPECT_EQ(frame->currentModalToken(), 0u);

    // Everything linked: every option and the submit disabled.
    app->showChooseLinkedUniverseModal(work.revision, work.linkedRoot, 2, notify->handle());
    // Alpha and beta are now both linked.
    ASSERT_TRUE(waitShown());
    EXPECT_EQ(text("String([...document.querySelectorAll('#choose-linked-universe-select option')].every(o => o.disabled))"),
              "true");
    EXPECT_EQ(text("String(document.getElementById('choose-linked-universe-submit').disabled)"), "true");
    modal->close();
}

TEST_F(KolvaModalViewSelectionTest, LinkedUniverseInsideTheOnlyUniverseOffersNothing)
{
    const uint32_t only = makeUniverse("唯一");
    // The universe is both the revision and the parent, and there is no other universe to offer.
    app->showChooseLinkedUniverseModal(only, only, 0, notify->handle());
    ASSERT_TRUE(waitShown());
    EXPECT_EQ(errorLine("choose-linked-universe"), "選択できる世界観がありません");
    EXPECT_EQ(text("String(document.getElementById('choose-linked-universe-select').disabled)"), "true");
    modal->close();
}

TEST_F(KolvaModalViewSelectionTest, PublishedRevisionAnswersTheChoiceAndWithoutCandidatesOffersNone)
{
    const Work work = makeWork("作品");
    const uint32_t published = outline().publishedRootOf(work.works);
    // Opens the dialog for the work's published folder, at position 0, with no revision to
    // replace.
    app->showChoosePublishedRevisionModal(published, 0, notify->handle(), KOLVA_NO_NODE);
    ASSERT_TRUE(waitShown());
    // The preselected candidate shows "0話 / 0字".
    EXPECT_EQ(text("document.querySelector('#choose-published-revision-list .is-selected small').textContent"),
              "0話 / 0字");
    js("document.getElementById('choose-published-revision-submit').click()");
    // The answer comes back as a reply message whose payload is read below.
    ASSERT_TRUE(waitReply(WM_KOLVA_MODAL_PUBLISHED_REVISION_SUBMIT));
    const auto* answer = reply(WM_KOLVA_MODAL_PUBLISHED_REVISION_SUBMIT)->lParam.payload<KolvaPublishedRevisionAnswer>();
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->publishedRootIndex, published);
    // No existing published revision is named.
    EXPECT_EQ(answer->publishedRevisionIndex, KOLVA_NO_NODE);
    // The preselected candidate is the work's only revision.
    EXPECT_EQ(answer->revisionIndex, work.revision);
    EXPECT_EQ(frame->currentModalToken(), 0u);

    // The work's only revision gone: nothing to choose.
    session().moveToTrash(work.revision);
    // With the work's only revision moved to the trash, there is nothing left to choose.
    app->showChoosePublishedRevisionModal(published, 0, notify->handle(), KOLVA_NO_NODE);
    ASSERT_TRUE(waitShown());
    EXPECT_EQ(errorLine("choose-published-revision"), "公開できるリビジョンがありません。");
    EXPECT_EQ(text("String(document.getElementById('choose-published-revision-submit').disabled)"), "true");
    modal->close();

    // A node that is not a published folder: the opener's refusal, the cancel reply first.
    app->showChoosePublishedRevisionModal(work.works, 0, notify->handle(), KOLVA_NO_NODE);
    // The opener refuses this node. It sends the cancel reply before showing its message.
    EXPECT_TRUE(waitReply(WM_KOLVA_MODAL_PUBLISHED_REVISION_CANCEL));
    EXPECT_EQ(dialogs.texts().back(), "公開原稿ノード以外ではリビジョンを選択できません。");
    // No dialog was opened.
    EXPECT_EQ(frame->currentModalToken(), 0u);
}

} // namespace
