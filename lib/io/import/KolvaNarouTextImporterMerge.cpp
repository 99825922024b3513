// The Narou merge: each text file, matched by its title with a registration of the posting
// site, updates the manuscripts of the revision the registration links to, in one bulk
// (KolvaImportBulk) whose rollback leaves the vault and the outline as they were.
#include "io/import/KolvaNarouTextImporter.h"

#include "core/KolvaErrors.h"
#include "io/import/KolvaImportBulk.h"
#include "model/outline/IProgress.h"
#include "model/text/KolvaManuscriptText.h"
#include "platform/KolvaUnicode.h"
#include "store/session/KolvaWorkspaceSession.h"

#include <algorithm>

namespace {

// Cap on the names listed in the not-found message; e.g. 25 candidates give 20 names followed by
// ", ... 他5件".
constexpr size_t kListedCandidates = 20;

// "候補: なし", or "候補(n件): 「a」, 「b」" with at most 20 names and ", ... 他m件".
std::string s_candidateText(const std::vector<std::string>& names)
{
    if (names.empty())
        return "候補: なし";
    // The count in parentheses is of all names, including those beyond the cap.
    std::string text = "候補(" + std::to_string(names.size()) + "件): ";
    for (size_t i = 0; i < names.size() && i < kListedCandidates; ++i) {
        if (i > 0)
            text += ", ";
        text += "「" + names[i] + "」";
    }
    if (names.size() > kListedCandidates)
        text += ", ... 他" + std::to_string(names.size() - kListedCandidates) + "件";
    return text;
}

GUID s_nodeIdOf(KolvaWorkspaceSession& session, uint32_t index)
{
    return session.outlineState()->getNode(index).m_data.m_nodeId;
}

} // namespace

// Forwards to the bulk's helper so replaceEpisodeBody can copy the whole previous document, not
// only its body, into the backup note.
void KolvaNarouTextImporter::restoreDocument(KolvaWorkspaceSession& session, uint32_t nodeIndex,
                                             const KolvaDocument& document)
{
    KolvaImportBulk::restoreDocument(session, nodeIndex, document);
}

uint32_t KolvaNarouTextImporter::findRegistration(KolvaWorkspaceSession& session, const KolvaNarouTextFile& file,
                                                  uint32_t postingSite, const std::string& title)
{
    const KolvaOutlineState& outline = *session.outlineState();
    const KolvaOutlineNode site = outline.getNode(postingSite);
    // The target's kind is checked first, so a wrong node fails before any child is scanned.
    if (site.kind() != KolvaNodeKind::PostingSite)
        s_throwRuntimeError("なろう形式マージの対象は投稿サイトエンティティである必要があります。");
    std::vector<std::string> candidates;
    std::vector<uint32_t> matches;
    // Only direct children of kind PostingSitePublication count; each one's name goes into
    // candidates for the message, and a match needs the name to equal the title byte for byte.
    for (const uint32_t child : site.children()) {
        const KolvaOutlineNode node = outline.getNode(child);
        if (node.kind() != KolvaNodeKind::PostingSitePublication)
            continue;
        candidates.push_back(node.name());
        if (node.name() == title)
            matches.push_back(child);
    }
    // Exactly one match is accepted; zero and several both throw, and only the zero case lists the
    // candidates.
    if (matches.size() == 1)
        return matches.front();
    const std::string where = "タイトル: 「" + title + "」\n対象投稿サイト: 「" + site.name() + "」\n本文ファイル: " +
                              file.path.string();
    if (matches.empty()) {
        s_throwRuntimeError("なろう形式テキストの【タイトル】と一致する投稿サイト登録ノードが見つかりません。\n探した" +
                            where + "\n" + s_candidateText(candidates));
    }
    s_throwRuntimeError("なろう形式テキストの【タイトル】と一致する投稿サイト登録ノードが複数あります。\n" + where);
}

uint32_t KolvaNarouTextImporter::findSameNamedEpisode(const KolvaOutlineState& outline, uint32_t manuscriptsRoot,
                                                      const std::string& name)
{
    uint32_t found = kNoNodeIndex;
    // The throw comes at the second match, before the rest is scanned, so a duplicated title
    // anywhere below the root stops the merge; the chapter plays no part in the match.
    for (const uint32_t manuscript : outline.listManuscripts(manuscriptsRoot)) {
        if (outline.getNode(manuscript).name() != name)
            continue;
        if (found != kNoNodeIndex)
            s_throwRuntimeError("同名エピソードが複数あるため、なろう形式テキストをマージできません。");
        found = manuscript;
    }
    return found;
}

uint32_t KolvaNarouTextImporter::findChapterFolder(const KolvaOutlineState& outline, uint32_t manuscriptsRoot,
                                                   const std::string& name)
{
    uint32_t found = kNoNodeIndex;
    const KolvaOutlineNode root = outline.getNode(manuscriptsRoot);
    // Only direct children are looked at, so a same-named folder nested deeper is not found and a
    // new one is made at the top.
    for (const uint32_t child : root.children()) {
        const KolvaOutlineNode node = outline.getNode(child);
        if (node.kind() != KolvaNodeKind::ManuscriptsFolder || node.name() != name)
            continue;
        if (found != kNoNodeIndex)
            s_throwRuntimeError("同名の章フォルダが複数あります。");
        found = child;
    }
    return found;
}

uint32_t KolvaNarouTextImporter::createEpisode(KolvaWorkspaceSession& session, uint32_t manuscriptsRoot,
                                               const KolvaNarouTextFile& file, const KolvaNarouEpisode& episode,
                                               uint32_t& currentChapterFolder)
{
    // currentChapterFolder is in and out: a chapter-naming episode sets it to the found or newly
    // made folder, while an episode without one keeps what the previous call left.
    if (episode.chapterName) {
        const uint32_t folder = findChapterFolder(*session.outlineState(), manuscriptsRoot, *episode.chapterName);
        if (folder != kNoNodeIndex) {
            currentChapterFolder = folder;
        } else {
            const uint32_t made =
                appendNode(session, manuscriptsRoot, KolvaNodeKind::ManuscriptsFolder, *episode.chapterName);
            currentChapterFolder = made;
            // A new folder gets the file's times but no body.
            session.setDocumentTimestamps(s_nodeIdOf(session, made), file.createdAt, file.updatedAt);
        }
    }
    const uint32_t parent = currentChapterFolder != kNoNodeIndex ? currentChapterFolder : manuscriptsRoot;
    const uint32_t node = appendNode(session, parent, KolvaNodeKind::Manuscript, episode.title);
    saveBody(session, node, episode.body, file.createdAt, file.updatedAt);
    for (const KolvaNarouSection& section : episode.extraSections) {
        const std::string text = textValue(section.lines);
        if (text.empty())
            continue;
        const uint32_t note = appendNode(session, node, KolvaNodeKind::Note, section.label);
        saveBody(session, note, text, file.createdAt, file.updatedAt);
    }
    return node;
}

bool KolvaNarouTextImporter::replaceEpisodeBody(KolvaWorkspaceSession& session, uint32_t episodeIndex,
                                                const KolvaNarouEpisode& episode)
{
    // Only the bodies are compared; when they are equal nothing is written and no backup is made,
    // so merging an unchanged file again adds no notes.
    const KolvaDocument previous = session.loadDocument(episodeIndex);
    if (previous.body == episode.body)
        return false;
    // The backup is built from the copy loaded before the overwrite and appended as the episode's
    // last child, so each replacement adds another backup note.
    const uint32_t backup = appendNode(session, episodeIndex, KolvaNodeKind::Note, "バックアップ");
    restoreDocument(session, backup, previous);
    // Unlike saveBody, this save passes no file times.
    session.saveDocument(s_nodeIdOf(session, episodeIndex), episode.body,
                         s_countManuscriptChars(s_u8ToWString(episode.body)));
    return true;
}

uint32_t KolvaNarouTextImporter::mergeWork(KolvaWorkspaceSession& session, uint32_t postingSite,
                                           const KolvaNarouTextFile& file, const KolvaNarouWork& work,
                                           std::vector<uint32_t>& rewritten)
{
    const KolvaOutlineState& outline = *session.outlineState();
    const uint32_t registration = findRegistration(session, file, postingSite, work.title);
    // The registration's link must resolve to a Revision that has a manuscripts root; each of the
    // three failures has its own message.
    const uint32_t revision = outline.resolveLink(registration);
    if (revision == kNoNodeIndex)
        s_throwRuntimeError("投稿サイト登録ノードのリンク先リビジョンが見つかりません。");
    if (outline.getNode(revision).kind() != KolvaNodeKind::Revision)
        s_throwRuntimeError("投稿サイト登録ノードのリンク先がリビジョンではありません。");
    const uint32_t manuscriptsRoot = outline.manuscriptsRootOf(revision);
    if (manuscriptsRoot == kNoNodeIndex)
        s_throwRuntimeError("リンク先リビジョンに原稿ルートがありません。");

    // chapterName remembers the last chapter named in the file; chapterFolder is reset whenever a
    // new chapter is named, so the folder is only looked up or made when an episode is created
    // under it.
    std::optional<std::string> chapterName;
    uint32_t chapterFolder = kNoNodeIndex;
    uint32_t firstEpisode = kNoNodeIndex;
    for (const KolvaNarouEpisode& episode : work.episodes) {
        if (episode.chapterName) {
            chapterName = episode.chapterName;
            chapterFolder = kNoNodeIndex;
        }
        const uint32_t existing = findSameNamedEpisode(outline, manuscriptsRoot, episode.title);
        if (existing != kNoNodeIndex) {
            // Recorded only when the body really changed, and once even when several files rewrite
            // the same episode; the linear find keeps the first order.
            if (replaceEpisodeBody(session, existing, episode) &&
                std::find(rewritten.begin(), rewritten.end(), existing) == rewritten.end())
                rewritten.push_back(existing);
            if (firstEpisode == kNoNodeIndex)
                firstEpisode = existing;
            continue;
        }
        // A copy, so the inherited chapter name never alters the parsed work.
        KolvaNarouEpisode copy = episode;
        // E.g. [E1(第一章, existing), E2 new, E3 new]: E1 is replaced and chapterFolder stays none;
        // E2 inherits 第一章, createEpisode finds or makes that folder and sets chapterFolder; E3
        // inherits nothing and goes straight into it.
        if (!copy.chapterName && chapterName && chapterFolder == kNoNodeIndex)
            copy.chapterName = chapterName;
        const uint32_t made =
            createEpisode(session, manuscriptsRoot, file, copy, chapterFolder);
        if (firstEpisode == kNoNodeIndex)
            firstEpisode = made;
    }
    return firstEpisode;
}

std::vector<uint32_t> KolvaNarouTextImporter::mergeIntoPostingSite(KolvaWorkspaceSession* session,
                                                                   uint32_t postingSite,
                                                                   const std::filesystem::path& folder,
                                                                   IProgress* progress)
{
    const KolvaNarouTextFileSet set =
        collectForSession(session, folder, progress, "なろう形式テキストをマージしています...");

    // Collected across every file of the folder and returned to the caller only after commit.
    std::vector<uint32_t> rewritten;
    KolvaImportBulk bulk(*session);
    uint64_t done = 0;
    for (const KolvaNarouTextFile& file : set.files) {
        const KolvaNarouWork work = parseText(readUtf8File(file));
        const auto impressions = set.impressionsByKey.find(file.key);
        // The registration is looked up per file, so files of one folder can update different
        // revisions.
        const uint32_t firstEpisode = mergeWork(*session, postingSite, file, work, rewritten);
        attachImpressions(*session, firstEpisode,
                          impressions == set.impressionsByKey.end() ? nullptr : &impressions->second, nullptr);
        if (progress)
            progress->setProgress(++done);
    }
    // Any throw above leaves this commit unreached, and no list is returned.
    bulk.commit();
    return rewritten;
}
