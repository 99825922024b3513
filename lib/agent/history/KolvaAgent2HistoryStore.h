// The AI consultations of one vault on disk: a thread index listing every conversation and
// naming the active one, and one log per conversation holding its messages. It also owns
// the display masks that replace an agent tool's real folder paths by placeholders such
// as "%codex_home%" in everything stored, shown or handed to an agent.
//
// Files (UTF-8 JSON, no byte-order mark, two-blank indent, members in ascending byte order
// of their keys, non-ASCII text unescaped, no line break after the last brace):
//
//   <vault>/.Sorvandel/agents/consultation-threads.json, the thread index, version 2:
//     { "consultationThreads": {
//         "activeConversationId": GUID text, "" when none,
//         "threads": [ { "conversationId": GUID text,
//                        "createdAt": FILETIME of the first turn (0 = not recorded),
//                        "model": model id of the last turn,
//                        "preview": start of the first user message,
//                        "provider": "" | "codex" | "claude" | "lmstudio",
//                        "reasoningEffort": text,
//                        "title": text shown in the list,
//                        "titleEditedByUser": bool (the preview no longer retitles it),
//                        "updatedAt": FILETIME of the last turn }, ... ] },
//       "version": 2 }
//   An index of any other version is the older layout ("activeThreadId", per thread
//   "threadId", "description", "createdAtUnix"/"updatedAtUnix" seconds, "logFileName",
//   an empty provider meaning Codex); it is read, its logs are repaired under their new
//   names, and it is rewritten in the current layout.
//
//   <vault>/agents_logs/thread-<GUID text>.json, one conversation:
//     { "messages": [ { "message": text with display masks applied,
//                       "metadata": object, only when the message has one,
//                       "role": "user" | "assistant" | "system",
//                       "utcTimestamp": FILETIME }, ... oldest first ],
//       "providerInternalId": the back-end's own session id, "" when none,
//       "providerType": provider text, fixed by the first writer,
//       "version": 2 }
//   A missing log reads as an empty conversation.
//
// Every file is replaced whole and atomically through the file layer (temporary file in
// the same folder, flushed, renamed, folder flushed), never written through a symlink, so
// a crash at any moment leaves the old or the new file. An index that no longer parses is
// kept as "consultation-threads.json.bad" and its threads are rebuilt from the logs.
//
// Threads: every access runs under the process-wide recursive s_agentHistoryLock, which
// the consultation view, every provider worker and the MCP endpoint threads take. The
// operations marked "takes the lock" take it themselves; the others expect it held.
#pragma once

#include "platform/KolvaGuid.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Guards every history store and all its files in the process. Recursive, so an operation
// that takes it may run with it held.
extern std::recursive_mutex s_agentHistoryLock;

class KolvaAgent2HistoryStore {
public:
    struct ThreadEntry {
        GUID conversationId;           // never all zero in a stored entry
        std::string title;
        std::string preview;
        bool titleEditedByUser = false;
        uint32_t provider = 0;         // KolvaAgent2ProviderType of the last turn
        std::string model;
        std::string reasoningEffort;
        uint64_t createdAt = 0;        // FILETIME; 0 = not recorded
        uint64_t updatedAt = 0;
    };

    struct ThreadIndex {
        GUID activeConversationId;     // all zero = none
        std::vector<ThreadEntry> threads;
    };

    struct Message {
        uint64_t utcTimestamp = 0;     // FILETIME
        std::string m_role;            // "user", "assistant" or "system"
        std::string m_message;         // display masks already applied
        nlohmann::json metadata;       // null or an object
    };

    struct ThreadLog {
        uint32_t providerType = 0;     // KolvaAgent2ProviderType; None when the file names none
        std::string providerInternalId;
        std::vector<Message> messages; // oldest first
    };

    struct DisplayMask {
        std::string realText;          // never empty
        std::string mask;
    };

    KolvaAgent2HistoryStore(const KolvaAgent2HistoryStore&) = delete;
    KolvaAgent2HistoryStore& operator=(const KolvaAgent2HistoryStore&) = delete;

    // Creates the store of the vault, loads the index and saves it back in the current
    // layout (so a fresh vault gets an empty index). Takes the lock. A store already in
    // `out` is destroyed.
    static void open(std::unique_ptr<KolvaAgent2HistoryStore>& out, const std::filesystem::path& vaultFolder);

    std::filesystem::path agentsFolder() const;
    std::filesystem::path threadIndexPath() const;
    // Throws "AI相談履歴ファイル名に使用できない文字が含まれています。" for a name that
    // fails s_isValidThreadLogFileName.
    std::filesystem::path threadLogPath(const std::string& fileName) const;

    // A copy of the index. Takes the lock.
    ThreadIndex snapshotThreadIndex() const;
    // Records a finished turn of the conversation and makes it the active one. Takes the lock.
    void updateThread(const GUID& conversationId, uint32_t provider, const std::string& model,
                      const std::string& reasoningEffort, const std::string& preview, uint64_t now);
    // Removes the conversation and its log. Takes the lock.
    void deleteThread(const GUID& conversationId);
    // Writes the index file. Caller holds the lock.
    void saveThreadIndex(const ThreadIndex& index);
    // Appends one message to the conversation's log (an empty message only updates the
    // header). Caller holds the lock.
    void appendMessage(const GUID& conversationId, uint32_t providerType, const std::string& providerInternalId,
                       const std::string& role, const std::string& message, uint64_t utcTimestamp,
                       nlohmann::json metadata);
    // The conversation as stored. Caller holds the lock.
    ThreadLog readThreadLog(const GUID& conversationId) const;
    // The same, taking the lock.
    ThreadLog readThreadLogLocked(const GUID& conversationId) const;
    // Registers a real text and its mask, and the same text with "\" as "/". Takes the lock.
    void addDisplayMask(const std::string& realText, const std::string& mask);
    // The text with every registered real text replaced, longest first. Caller holds the lock.
    std::string applyDisplayMasks(const std::string& text) const;

    // Reads the index file in either layout; a missing file is an empty index. Caller
    // holds the lock.
    ThreadIndex loadThreadIndex();
    // Gives an older-layout conversation its log under the new name. Caller holds the lock.
    void repairThreadEntry(const nlohmann::json& element, const ThreadEntry& entry, uint32_t provider,
                           const std::string& threadIdText);

    // The first non-empty user message, cut after 60 characters with "..." appended.
    static std::string s_previewFromMessages(const std::vector<Message>& messages);

    // The index in memory; the consultation view reads and renames threads here under the
    // lock (a rename sets titleEditedByUser and calls saveThreadIndex with this index).
    GUID activeConversationId;
    std::vector<ThreadEntry> threads;

private:
    explicit KolvaAgent2HistoryStore(std::filesystem::path vaultFolder);

    ThreadIndex _currentIndex() const;
    void _ensureFolders() const;
    void _ensureLogsFolder() const;
    std::filesystem::path _logPathOf(const GUID& conversationId) const;
    ThreadIndex _rebuildIndexFromLogs() const;

    std::filesystem::path m_vaultFolder;
    std::vector<DisplayMask> m_displayMasks;
};

// Provider text of the index and logs: None "", Codex "codex", ClaudeCode "claude",
// LmStudio "lmstudio". Anything else throws "AI相談履歴のprovider種別が不正です。".
std::string s_providerTypeToHistoryId(uint32_t providerType);
uint32_t s_providerTypeFromHistoryId(const std::string& text);
// "thread-<GUID text>.json".
std::string s_threadLogFileName(const GUID& conversationId);
// At least 13 characters, "thread-" … ".json", only ASCII letters, digits, "-" and "_"
// between: the only names the store reads or writes in the logs folder.
bool s_isValidThreadLogFileName(const std::string& fileName);
// The log name an older-layout thread id had: other characters become "_". Empty for an
// empty thread id.
std::string s_legacyThreadLogFileName(const std::string& threadIdText);
