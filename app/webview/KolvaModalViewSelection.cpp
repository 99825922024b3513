// The selection kinds of the modal view: register a word in a dictionary that applies to a
// node, link a universe into a revision, and choose the revision of a published manuscript.
#include "webview/KolvaModalView.h"

#include "KolvaApp.h"
#include "KolvaWindowMessages.h"
#include "model/outline/KolvaOutlineState.h"
#include "platform/KolvaGuid.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace {

// Points into message, so it is valid only while message lives. It is null when the payload is
// absent or not an object.
const nlohmann::json* s_payload(const nlohmann::json& message)
{
    auto it = message.find("payload");
    return it != message.end() && it->is_object() ? &*it : nullptr;
}

// An index the page sends: absent or not an integer gives notInteger, an integer outside
// the u32 range outOfRange.
uint32_t s_readIndex(const nlohmann::json& payload, const char* key, const char* notInteger, const char* outOfRange)
{
    // Traced: 5 gives 5; -1 and 4294967296 give outOfRange; "5" and 2.5 give notInteger, as does a
    // missing key.
    auto it = payload.find(key);
    if (it == payload.end() || !(it->is_number_integer() || it->is_number_unsigned()))
        throw std::runtime_error(notInteger);
    if (it->is_number_unsigned()) {
        const uint64_t value = it->get<uint64_t>();
        if (value > 0xFFFFFFFFull)
            throw std::runtime_error(outOfRange);
        return static_cast<uint32_t>(value);
    }
    const int64_t value = it->get<int64_t>();
    if (value < 0 || value > 0xFFFFFFFFll)
        throw std::runtime_error(outOfRange);
    return static_cast<uint32_t>(value);
}

// Returns a reference into payload, so the caller must not keep it past payload's life. Empty
// strings pass; callers check for emptiness themselves.
const std::string& s_readString(const nlohmann::json& payload, const char* key, const char* refusal)
{
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_string())
        throw std::runtime_error(refusal);
    return it->get_ref<const std::string&>();
}

} // namespace

// Every handler here reaches the session through this. A missing session becomes an exception,
// which the guarded handlers receive.
KolvaWorkspaceSession& KolvaModalView::_session() const
{
    KolvaWorkspaceSession* session = m_app->session();
    if (!session)
        throw std::runtime_error("保管庫が開かれていません。");
    return *session;
}

// ---- register-word ----------------------------------------------------------------------

void KolvaModalView::openRegisterWord(uint64_t token, uint32_t nodeIndex, KolvaWindowHandle notify,
                                      const std::string& initialWord)
{
    if (!webView())
        return;
    // The offered order is: work dictionary, each universe dictionary, then the shared dictionary,
    // skipping any kNoNodeIndex. The same indices are kept so the submit can refuse any other.
    KolvaWorkspaceSession& session = _session();
    const KolvaDictionaryNodes dictionaries = session.loadApplicableDictionaries(nodeIndex);
    KolvaOutlineState& outline = *session.outlineState();
    std::vector<uint32_t> offered;
    nlohmann::json list = nlohmann::json::array();
    auto add = [&](uint32_t index, const std::string& label) {
        offered.push_back(index);
        list.push_back({{"index", index}, {"label", label}});
    };
    if (dictionaries.workDictionaryIndex != kNoNodeIndex)
        add(dictionaries.workDictionaryIndex, "作品辞書（" + outline.getNode(dictionaries.workDictionaryIndex).name() + "）");
    for (uint32_t index : dictionaries.universeDictionaryIndices) {
        if (index != kNoNodeIndex)
            add(index, "ユニバース辞書（" + outline.getNode(index).name() + "）");
    }
    if (dictionaries.sharedDictionaryIndex != kNoNodeIndex)
        add(dictionaries.sharedDictionaryIndex, "共通辞書");

    // State is stored only after the list is built, so a throw while loading dictionaries leaves
    // the previous state.
    m_tokens[static_cast<int>(KolvaModalKind::RegisterWord)] = token;
    m_registerWordNode = nodeIndex;
    m_offeredDictionaries = std::move(offered);
    m_notifyWindow = notify;
    nlohmann::json message = _openMessage(KolvaModalKind::RegisterWord, token);
    message["initialWord"] = initialWord;
    message["dictionaries"] = std::move(list);
    _post(message);
}

void KolvaModalView::_submitRegisterWord(const nlohmann::json& message)
{
    const nlohmann::json* payload = s_payload(message);
    if (!payload)
        throw std::runtime_error("invalid register word payload.");
    const uint32_t dictionary =
        s_readIndex(*payload, "dictionaryIndex", "登録先辞書を選択してください", "invalid dictionary index.");
    // Only a dictionary this dialog offered: a forged index would otherwise write into
    // whatever dictionary node it names, outside the node's own context.
    if (std::find(m_offeredDictionaries.begin(), m_offeredDictionaries.end(), dictionary) ==
        m_offeredDictionaries.end())
        throw std::runtime_error("invalid dictionary index.");
    // The checks run in a fixed order: payload, index, offered set, the three strings, non-empty
    // word and yomi, notify window. Only then is the item added, so any refusal happens before the
    // write.
    const std::string& word = s_readString(*payload, "word", "invalid launcher message.");
    const std::string& yomi = s_readString(*payload, "yomi", "invalid launcher message.");
    const std::string& memo = s_readString(*payload, "memo", "invalid launcher message.");
    if (word.empty())
        throw std::runtime_error("登録単語を入力してください");
    if (yomi.empty())
        throw std::runtime_error("読みを入力してください");
    if (m_notifyWindow == 0)
        throw std::runtime_error("register word editor view is missing.");
    _session().addDictionaryItem(dictionary, word, yomi, memo);
    // The node is copied before close(), and the refresh runs afterwards with that copy.
    const uint32_t node = m_registerWordNode;
    close();
    m_app->refreshDictionaries(node);
}

// ---- choose-linked-universe -------------------------------------------------------------

void KolvaModalView::openChooseLinkedUniverse(uint64_t token, uint32_t contextIndex, uint32_t linkedUniverseRoot,
                                              uint32_t position, KolvaWindowHandle notify)
{
    if (!webView())
        return;
    KolvaOutlineState& outline = *_session().outlineState();
    // The universe the context node sits under is left out of the list. Universes already linked
    // are listed but disabled.
    const uint32_t current = outline.findAncestorOfKind(contextIndex, KolvaNodeKind::Universe);
    std::vector<uint32_t> linked;
    // Collects the target of every child of the linked-universe root that has one, iterating a
    // copy of its child list.
    for (uint32_t child : std::vector<uint32_t>(outline.getNode(linkedUniverseRoot).children())) {
        const KolvaOutlineNode node = outline.getNode(child);
        if (node.m_data.m_linkTo != kNoNodeIndex)
            linked.push_back(node.m_data.m_linkTo);
    }
    nlohmann::json universes = nlohmann::json::array();
    for (uint32_t child : std::vector<uint32_t>(outline.universeRootNode().children())) {
        if (child == current)
            continue;
        const bool disabled = std::find(linked.begin(), linked.end(), child) != linked.end();
        universes.push_back({{"index", child},
                             {"label", outline.getNode(child).name()},
                             {"disabled", disabled},
                             {"reason", disabled ? "リンク済み" : ""}});
    }
    m_tokens[static_cast<int>(KolvaModalKind::ChooseLinkedUniverse)] = token;
    m_currentUniverse = current;
    m_linkedUniverseRoot = linkedUniverseRoot;
    m_linkedUniversePosition = position;
    m_notifyWindow = notify;
    nlohmann::json message = _openMessage(KolvaModalKind::ChooseLinkedUniverse, token);
    message["universes"] = std::move(universes);
    _post(message);
}

// The submit rechecks what the list only displayed: not the current universe, a real universe
// child, and not already linked. A page that enables a disabled entry is still refused.
void KolvaModalView::_submitLinkedUniverse(const nlohmann::json& message)
{
    const nlohmann::json* payload = s_payload(message);
    if (!payload)
        throw std::runtime_error("invalid choose linked universe payload.");
    const uint32_t universe =
        s_readIndex(*payload, "universeIndex", "世界観を選択してください", "invalid universe index.");
    if (universe == m_currentUniverse)
        throw std::runtime_error("現在の世界観は選択できません。");
    KolvaWorkspaceSession& session = _session();
    KolvaOutlineState& outline = *session.outlineState();
    const std::vector<uint32_t> universes = outline.universeRootNode().children();
    if (std::find(universes.begin(), universes.end(), universe) == universes.end())
        throw std::runtime_error("invalid universe index.");
    for (uint32_t child : std::vector<uint32_t>(outline.getNode(m_linkedUniverseRoot).children())) {
        if (outline.getNode(child).m_data.m_linkTo == universe)
            throw std::runtime_error("リンク済みの世界観です。");
    }
    // The link is named after the universe and inserted at the recorded position. close() runs
    // only if the insertion returns.
    KolvaOutlineNodeData link(KolvaNodeType::User, KolvaNodeKind::LinkedUniverse, s_newGuid(), false,
                              "リンク（" + outline.getNode(universe).name() + "）");
    link.m_linkTo = universe;
    session.insertChild(m_linkedUniverseRoot, link, m_linkedUniversePosition);
    close();
}

// ---- choose-published-revision ----------------------------------------------------------

void KolvaModalView::openChoosePublishedRevision(uint64_t token, uint32_t publishedIndex, uint32_t position,
                                                 KolvaWindowHandle notify, uint32_t publishedRevisionIndex)
{
    if (!webView())
        return;
    // logic_error marks a caller passing the wrong node. Replace mode additionally requires a
    // PublishedRevision child of this published node.
    KolvaOutlineState& outline = *_session().outlineState();
    if (outline.getNode(publishedIndex).kind() != KolvaNodeKind::Published)
        throw std::logic_error("公開原稿ノード以外ではリビジョンを選択できません。");
    nlohmann::json selected = nullptr;
    if (publishedRevisionIndex != KOLVA_NO_NODE) {
        const KolvaOutlineNode entry = outline.getNode(publishedRevisionIndex);
        if (entry.kind() != KolvaNodeKind::PublishedRevision)
            throw std::logic_error("公開原稿エンティティ以外では公開対象を変更できません。");
        if (entry.m_data.m_parent != publishedIndex)
            throw std::logic_error("公開原稿エンティティの親ノードが一致しません。");
        if (entry.m_data.m_linkTo != kNoNodeIndex)
            selected = entry.m_data.m_linkTo;
    }
    // One entry per candidate revision, in the order publishCandidateRevisions returns them.
    nlohmann::json revisions = nlohmann::json::array();
    for (const KolvaPublishedRevisionInfo& info : outline.publishCandidateRevisions(publishedIndex)) {
        revisions.push_back({{"revisionIndex", info.revisionIndex},
                             {"displayName", info.displayName},
                             {"manuscriptCount", info.manuscriptCount},
                             {"charCount", info.charCount}});
    }
    m_tokens[static_cast<int>(KolvaModalKind::ChoosePublishedRevision)] = token;
    m_publishedRoot = publishedIndex;
    m_publishedRevision = publishedRevisionIndex;
    m_publishedPosition = position;
    m_notifyWindow = notify;
    nlohmann::json message = _openMessage(KolvaModalKind::ChoosePublishedRevision, token);
    message["mode"] = publishedRevisionIndex != KOLVA_NO_NODE ? "replace" : "add";
    message["selectedRevisionIndex"] = selected;
    message["revisions"] = std::move(revisions);
    _post(message);
}

// Writes nothing itself. It packs the choice into an answer and posts it to the notify window,
// which receives ownership of the answer through the message.
void KolvaModalView::_submitPublishedRevision(const nlohmann::json& message)
{
    const nlohmann::json* payload = s_payload(message);
    if (!payload)
        throw std::runtime_error("公開するリビジョンの指定が不正です。");
    const uint32_t revision = s_readIndex(*payload, "revisionIndex", "公開するリビジョンを選択してください。",
                                          "公開するリビジョンの指定が不正です。");
    if (!KolvaWindowBase::s_isWindow(m_notifyWindow))
        throw std::runtime_error("公開原稿の追加先ビューが見つかりません。");
    auto answer = std::make_unique<KolvaPublishedRevisionAnswer>();
    answer->token = pendingToken(KolvaModalKind::ChoosePublishedRevision);
    answer->publishedRootIndex = m_publishedRoot;
    answer->publishedRevisionIndex = m_publishedRevision;
    answer->revisionIndex = revision;
    answer->position = m_publishedPosition;
    // The dialog closes whether posting succeeds or fails; a failed post also throws.
    if (!KolvaWindowBase::s_postMessage(m_notifyWindow, WM_KOLVA_MODAL_PUBLISHED_REVISION_SUBMIT, 0,
                                        KolvaMessageParam::fromPayload(std::move(answer)))) {
        close();
        throw std::runtime_error("公開原稿の追加に失敗しました。");
    }
    close();
}

// Each known type runs under _guarded with its kind and the message's token, and returns true.
// false lets the caller try other handlers.
bool KolvaModalView::_handleSelectionMessage(const std::string& type, const nlohmann::json& message, uint64_t token)
{
    if (type == "modal:register-word:submit") {
        _guarded(KolvaModalKind::RegisterWord, token, [&] { _submitRegisterWord(message); });
        return true;
    }
    if (type == "modal:register-word:cancel") {
        _guarded(KolvaModalKind::RegisterWord, token, [&] { close(); });
        return true;
    }
    if (type == "modal:choose-linked-universe:submit") {
        _guarded(KolvaModalKind::ChooseLinkedUniverse, token, [&] { _submitLinkedUniverse(message); });
        return true;
    }
    if (type == "modal:choose-linked-universe:cancel") {
        _guarded(KolvaModalKind::ChooseLinkedUniverse, token, [&] { close(); });
        return true;
    }
    if (type == "modal:choose-published-revision:submit") {
        _guarded(KolvaModalKind::ChoosePublishedRevision, token, [&] { _submitPublishedRevision(message); });
        return true;
    }
    if (type == "modal:choose-published-revision:cancel") {
        // Cancelling a published-revision choice also tells the notify window, if it still exists,
        // before closing.
        _guarded(KolvaModalKind::ChoosePublishedRevision, token, [&] {
            if (KolvaWindowBase::s_isWindow(m_notifyWindow))
                KolvaWindowBase::s_postMessage(m_notifyWindow, WM_KOLVA_MODAL_PUBLISHED_REVISION_CANCEL);
            close();
        });
        return true;
    }
    return false;
}
