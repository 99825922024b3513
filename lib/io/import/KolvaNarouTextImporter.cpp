// The Narou import: one import root under the general outline and one subtree per work file
// (work, 作品メタ, chapters, episodes, extra-section notes, 感想 notes), in one bulk.
#include "io/import/KolvaNarouTextImporter.h"

#include "core/KolvaErrors.h"
#include "io/import/KolvaImportBulk.h"
#include "model/outline/IProgress.h"
#include "model/text/KolvaManuscriptText.h"
#include "platform/KolvaUnicode.h"
#include "store/session/KolvaWorkspaceSession.h"

// Each call mints a fresh GUID with s_newGuid, so importing the same folder twice yields a second
// set of nodes rather than matching the first; the returned index is whatever appendChild gives
// back.
uint32_t KolvaNarouTextImporter::appendNode(KolvaWorkspaceSession& session, uint32_t parent, uint32_t kind,
                                            const std::string& name)
{
    return session.appendChild(parent, KolvaOutlineNodeData(KolvaNodeType::User, kind, s_newGuid(), false, name));
}

void KolvaNarouTextImporter::saveBody(KolvaWorkspaceSession& session, uint32_t index, const std::string& body,
                                      int64_t createdAt, int64_t updatedAt)
{
    // The node's GUID is read back by index because the document is stored by GUID, not by outline
    // index.
    const GUID nodeId = session.outlineState()->getNode(index).m_data.m_nodeId;
    // The manuscript count is taken on the wide-string form of the UTF-8 body, so it follows
    // s_countManuscriptChars's rules, not the byte length.
    const uint64_t count = s_countManuscriptChars(s_u8ToWString(body));
    session.saveImportedDocument(nodeId, body, count, createdAt, updatedAt, 0, 0);
}

void KolvaNarouTextImporter::attachImpressions(KolvaWorkspaceSession& session, uint32_t target,
                                               const std::vector<KolvaNarouTextFile>* files,
                                               std::vector<uint32_t>* made)
{
    // Checked before the target, so a work that has no impression files never fails, even when it
    // made no episode to attach to.
    if (!files || files->empty())
        return;
    if (target == kNoNodeIndex)
        s_throwRuntimeError("感想メモの追加先本文ノードがありません。");
    for (const KolvaNarouTextFile& file : *files) {
        std::vector<std::string> lines = splitLines(readUtf8File(file));
        // Every line from the first "【免責事項】" on is cut; when there is none, find returns end and
        // the erase removes nothing.
        const auto disclaimer = std::find(lines.begin(), lines.end(), "【免責事項】");
        lines.erase(disclaimer, lines.end());
        const std::string text = textValue(lines);
        // An impression file whose text value comes out empty adds no note, so there can be fewer
        // notes than files.
        if (text.empty())
            continue;
        const uint32_t note = appendNode(session, target, KolvaNodeKind::Note, "感想");
        if (made)
            made->push_back(note);
        saveBody(session, note, text, file.createdAt, file.updatedAt);
    }
}

uint32_t KolvaNarouTextImporter::createWorkNodes(KolvaWorkspaceSession& session, uint32_t importRoot,
                                                 const KolvaNarouTextFile& file, const KolvaNarouWork& work)
{
    // The work node and chapter nodes get the file's times through setDocumentTimestamps only; no
    // body is saved for them.
    const uint32_t workNode = appendNode(session, importRoot, KolvaNodeKind::Generic, work.title);
    session.setDocumentTimestamps(session.outlineState()->getNode(workNode).m_data.m_nodeId, file.createdAt,
                                  file.updatedAt);
    if (!work.metaText.empty()) {
        const uint32_t meta = appendNode(session, workNode, KolvaNodeKind::Note, "作品メタ");
        saveBody(session, meta, work.metaText, file.createdAt, file.updatedAt);
    }
    // chapter carries over between iterations: an episode without a chapter name goes under the
    // last named chapter, or under the work before any; e.g. [A, B(第一章), C] puts A under the work
    // and B and C under 第一章.
    uint32_t chapter = kNoNodeIndex;
    uint32_t firstEpisode = kNoNodeIndex;
    for (const KolvaNarouEpisode& episode : work.episodes) {
        if (episode.chapterName) {
            chapter = appendNode(session, workNode, KolvaNodeKind::Generic, *episode.chapterName);
            session.setDocumentTimestamps(session.outlineState()->getNode(chapter).m_data.m_nodeId, file.createdAt,
                                          file.updatedAt);
        }
        const uint32_t parent = chapter != kNoNodeIndex ? chapter : workNode;
        const uint32_t episodeNode = appendNode(session, parent, KolvaNodeKind::Generic, episode.title);
        // The first episode in file order, wherever it was placed; it stays kNoNodeIndex for a
        // work without episodes, and attachImpressions then throws if the file has impression
        // files.
        if (firstEpisode == kNoNodeIndex)
            firstEpisode = episodeNode;
        saveBody(session, episodeNode, episode.body, file.createdAt, file.updatedAt);
        for (const KolvaNarouSection& section : episode.extraSections) {
            const std::string text = textValue(section.lines);
            if (text.empty())
                continue;
            const uint32_t note = appendNode(session, episodeNode, KolvaNodeKind::Note, section.label);
            saveBody(session, note, text, file.createdAt, file.updatedAt);
        }
    }
    // Collapsed only after all of its children have been added.
    session.setExpanded(workNode, false);
    return firstEpisode;
}

KolvaNarouTextFileSet KolvaNarouTextImporter::collectForSession(KolvaWorkspaceSession* session,
                                                                const std::filesystem::path& folder,
                                                                IProgress* progress, const char* step)
{
    // The session is checked before the folder walk, so a missing vault fails without touching the
    // disk.
    if (!session)
        s_throwRuntimeError("保管庫が開かれていません。");
    if (progress)
        progress->setDescription("なろう形式テキストを収集中...");
    KolvaNarouTextFileSet set = collectTextFiles(folder);
    // The maximum counts text files only, matching the one setProgress call per text file in
    // importFolder.
    if (progress) {
        progress->setMaximum(set.files.size());
        progress->setDescription(step);
    }
    return set;
}

void KolvaNarouTextImporter::importFolder(KolvaWorkspaceSession* session, const std::filesystem::path& folder,
                                          IProgress* progress)
{
    const KolvaNarouTextFileSet set = collectForSession(session, folder, progress, "文書を保存しています...");

    // The bulk opens only after collection succeeded; each file is read and parsed inside it, so a
    // bad file throws before commit is reached.
    KolvaImportBulk bulk(*session);
    const uint32_t root = bulk.appendImportRoot();
    uint64_t done = 0;
    for (const KolvaNarouTextFile& file : set.files) {
        // Each file is read and parsed just before its subtree is built, so one parsed work is
        // held at a time.
        const KolvaNarouWork work = parseText(readUtf8File(file));
        const auto impressions = set.impressionsByKey.find(file.key);
        const uint32_t firstEpisode = createWorkNodes(*session, root, file, work);
        attachImpressions(*session, firstEpisode,
                          impressions == set.impressionsByKey.end() ? nullptr : &impressions->second, nullptr);
        if (progress)
            progress->setProgress(++done);
    }
    // The root is collapsed before commit, after every work subtree has been added.
    session->setExpanded(root, false);
    bulk.commit();
}
