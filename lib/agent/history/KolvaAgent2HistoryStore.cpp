// The consultation history store: the thread index, the conversation logs, the repair of
// the older index layout and the display masks.
#include "agent/history/KolvaAgent2HistoryStore.h"

#include "core/KolvaDamagedFile.h"
#include "core/KolvaErrors.h"
#include "core/KolvaFailureCause.h"
#include "core/KolvaFile.h"
#include "core/KolvaGuidText.h"
#include "core/KolvaJsonText.h"
#include "platform/KolvaDebugOutput.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;

// One lock is shared by every store instance and every function below that takes it. It is
// recursive so that a method already holding it can call another that locks again on the same
// thread, as readThreadLogLocked does through readThreadLog.
std::recursive_mutex s_agentHistoryLock;

namespace {

// The index lives at <vault>/.Sorvandel/agents/consultation-threads.json. The conversation logs go
// in <vault>/agents_logs, a sibling of the data folder rather than a folder inside it.
constexpr const char* kDataFolderName = ".Sorvandel";
constexpr const char* kAgentsFolderName = "agents";
constexpr const char* kLogsFolderName = "agents_logs";
constexpr const char* kIndexFileName = "consultation-threads.json";
// Only an index whose "version" is exactly this number is read as the current layout. Any other
// value, or a missing one, is read as the older layout and repaired.
constexpr int kCurrentVersion = 2;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kUnixEpochSecondsSince1601 = 11644473600LL;

// The markers around the message let the repair notes be picked out of the rest of the debug
// output.
void s_repairDiagnostic(const std::string& message)
{
    s_debugOutput("\n[Agent2HistoryStore thread store repair]\n" + message + "\n[Agent2HistoryStore end]\n");
}

// One folder level; an existing folder is no error, any other failure shows in the write
// that follows, so it is only traced here.
void s_createFolder(const fs::path& folder)
{
    // mkdir creates a single level and its mode is still narrowed by the process umask. Callers
    // therefore create each parent folder before its child.
    if (::mkdir(folder.c_str(), 0777) == 0 || errno == EEXIST)
        return;
    // strerror reads errno before anything else can change it, so the traced cause belongs to this
    // mkdir.
    s_debugOutput("Agent2HistoryStore: mkdir " + folder.string() + ": " + std::strerror(errno));
}

std::string s_serialize(const json& document)
{
    // Agents' text may carry broken UTF-8; it is stored with U+FFFD rather than lost.
    return document.dump(2, ' ', false, json::error_handler_t::replace);
}

void s_writeDocument(const fs::path& path, const json& document)
{
    // Serialising happens before anything touches the file. A document that cannot be dumped
    // therefore leaves the old file as it was.
    const std::string text = s_serialize(document);
    // Once renamed into place the history holds; a folder that could not be flushed is no
    // reason to fail the turn that wrote it.
    KolvaFile::writeAllSaved(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

bool s_exists(const fs::path& path)
{
    // lstat looks at a link itself rather than its target, so a dangling link still counts as
    // existing.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool s_isSymlink(const fs::path& path)
{
    // This is true only for the link itself; a regular file reached through a linked folder is not
    // reported.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The empty document of a conversation without a log.
json s_emptyLogDocument()
{
    // These are the same header fields that appendMessage fills in. A document started from here
    // therefore needs no special case when it is first written.
    json document = json::object();
    document["version"] = kCurrentVersion;
    document["providerType"] = "";
    document["providerInternalId"] = "";
    document["messages"] = json::array();
    return document;
}

// Reads a log as a checked document: an object with a "messages" array.
json s_parseThreadLog(const fs::path& path)
{
    // A conversation that has no log yet reads as empty rather than as an error. updateThread can
    // record a thread before any message has been written.
    if (!s_exists(path))
        return s_emptyLogDocument();
    // A link in the logs folder is never followed: the history stays inside the vault.
    if (s_isSymlink(path))
        throw std::runtime_error("AI相談履歴ファイルの形式が不正です。");
    // Any read failure propagates out of KolvaFile::readAll unchanged.
    const std::vector<uint8_t> bytes = KolvaFile::readAll(path);
    // A discarded value marks text that did not parse as JSON. It is told apart from a document
    // that parsed but has the wrong shape.
    json document = s_parseJsonTextOrDiscarded(bytes);
    if (document.is_discarded())
        throw std::runtime_error("AI相談履歴ファイルが壊れています。");
    if (!document.is_object())
        throw std::runtime_error("AI相談履歴ファイルの形式が不正です。");
    // Only the array itself is checked here; each element is checked later by
    // s_threadLogFromDocument. appendMessage therefore still accepts a log whose messages it will
    // never read back.
    const auto messages = document.find("messages");
    if (messages == document.end() || !messages->is_array())
        throw std::runtime_error("AI相談履歴ファイルにmessages配列がありません。");
    return document;
}

// A JSON document's string member, or "" when it is missing or not a string.
std::string s_stringMember(const json& object, const char* key)
{
    // A present member of another type, such as a number, is treated like a missing one.
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return {};
    return it->get<std::string>();
}

// An integer member as a FILETIME; anything else (and a negative value) is 0.
uint64_t s_fileTimeMember(const json& object, const char* key)
{
    // nlohmann stores a parsed non-negative integer as unsigned. The unsigned branch therefore
    // comes first, and only negative values reach the signed branch. Floats, strings and other
    // types give 0, which loadThreadIndex reads as "no time".
    const auto it = object.find(key);
    if (it == object.end())
        return 0;
    if (it->is_number_unsigned())
        return it->get<uint64_t>();
    if (it->is_number_integer()) {
        const int64_t value = it->get<int64_t>();
        return value > 0 ? static_cast<uint64_t>(value) : 0;
    }
    return 0;
}

// This converts whole Unix seconds into FILETIME ticks of 100 ns counted from 1601. For example, 1
// second gives (1 + 11644473600) × 10^7 = 116444736010000000.
uint64_t s_fileTimeFromUnixMember(const json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer())
        return 0;
    const int64_t seconds = it->get<int64_t>();
    // Zero or a negative value means unknown. The result 0 matches what s_fileTimeMember returns
    // for a missing value.
    if (seconds <= 0)
        return 0;
    return static_cast<uint64_t>(seconds + kUnixEpochSecondsSince1601) * 10000000ULL;
}

// A GUID text that names a conversation: parsable and not all zero.
std::optional<GUID> s_conversationIdFromText(const std::string& text)
{
    // Empty text is rejected without trying the parse. A GUID that parses but is all zero is also
    // rejected, because a null id means "no conversation" everywhere in this store.
    if (text.empty())
        return std::nullopt;
    try {
        const GUID id = s_guidFromString(text);
        if (id.isNull())
            return std::nullopt;
        return id;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Timestamps are written as raw FILETIME integers. The provider is written as its history name, so
// an unknown provider number throws here, before any file is written.
json s_threadToJson(const KolvaAgent2HistoryStore::ThreadEntry& entry)
{
    json thread = json::object();
    thread["conversationId"] = s_guidToString(entry.conversationId);
    thread["createdAt"] = entry.createdAt;
    thread["model"] = entry.model;
    thread["preview"] = entry.preview;
    thread["provider"] = s_providerTypeToHistoryId(entry.provider);
    thread["reasoningEffort"] = entry.reasoningEffort;
    thread["title"] = entry.title;
    thread["titleEditedByUser"] = entry.titleEditedByUser;
    thread["updatedAt"] = entry.updatedAt;
    return thread;
}

// The checked messages and header of a log document.
KolvaAgent2HistoryStore::ThreadLog s_threadLogFromDocument(const json& document)
{
    // A single malformed message fails the whole log. A log is returned either complete or not at
    // all.
    KolvaAgent2HistoryStore::ThreadLog log;
    const json& messages = document.at("messages");
    log.messages.reserve(messages.size());
    for (const json& item : messages) {
        if (!item.is_object())
            throw std::runtime_error("AI相談履歴ファイルのmessage形式が不正です。");
        const auto timestamp = item.find("utcTimestamp");
        const auto role = item.find("role");
        const auto text = item.find("message");
        if (timestamp == item.end() || !timestamp->is_number_integer() || role == item.end() || !role->is_string()
            || text == item.end() || !text->is_string())
            throw std::runtime_error("AI相談履歴ファイルのmessage形式が不正です。");
        KolvaAgent2HistoryStore::Message message;
        // utcTimestamp must be an integer JSON value; it is taken as the unsigned FILETIME-style
        // number that appendMessage stored.
        message.utcTimestamp = timestamp->get<uint64_t>();
        message.m_role = role->get<std::string>();
        message.m_message = text->get<std::string>();
        const auto metadata = item.find("metadata");
        // A metadata member that is missing or null leaves the message without metadata. Any other
        // non-object value is an error.
        if (metadata != item.end() && !metadata->is_null()) {
            if (!metadata->is_object())
                throw std::runtime_error("AI相談履歴ファイルのmetadata形式が不正です。");
            message.metadata = *metadata;
        }
        log.messages.push_back(std::move(message));
    }
    const auto type = document.find("providerType");
    if (type != document.end() && !type->is_null()) {
        if (!type->is_string())
            throw std::runtime_error("AI相談履歴ファイルのprovider種別形式が不正です。");
        // An unknown provider name throws from s_providerTypeFromHistoryId, so it fails the read
        // just like a malformed message.
        log.providerType = s_providerTypeFromHistoryId(type->get<std::string>());
    }
    const auto internalId = document.find("providerInternalId");
    if (internalId != document.end() && !internalId->is_null()) {
        if (!internalId->is_string())
            throw std::runtime_error("AI相談履歴ファイルのprovider内部ID形式が不正です。");
        log.providerInternalId = internalId->get<std::string>();
    }
    return log;
}

// Only ASCII letters, digits, '-' and '_' are allowed. A file name built from them has no '.', '/'
// or '\\', so it cannot name a path outside the logs folder.
bool s_isLogNameCharacter(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

// Bytes of the UTF-8 character that starts with this lead byte (any other byte counts as one).
size_t s_utf8CharLength(unsigned char lead)
{
    if ((lead & 0xE0) == 0xC0)
        return 2;
    if ((lead & 0xF0) == 0xE0)
        return 3;
    if ((lead & 0xF8) == 0xF0)
        return 4;
    return 1;
}

} // namespace

// --- Names ----------------------------------------------------------------------------------

std::string s_providerTypeToHistoryId(uint32_t providerType)
{
    // The numbers are those of KolvaAgent2ProviderType: None, Codex, ClaudeCode and LmStudio. None
    // maps to the empty name, which is also what an unset log header holds.
    switch (providerType) {
    case 0:
        return "";
    case 1:
        return "codex";
    case 2:
        return "claude";
    case 3:
        return "lmstudio";
    default:
        throw std::runtime_error("AI相談履歴のprovider種別が不正です。");
    }
}

// This is the inverse of s_providerTypeToHistoryId. Any name it does not know throws, so an index
// or log naming an unknown provider fails to load rather than losing that field.
uint32_t s_providerTypeFromHistoryId(const std::string& text)
{
    if (text.empty())
        return 0;
    if (text == "codex")
        return 1;
    if (text == "claude")
        return 2;
    if (text == "lmstudio")
        return 3;
    throw std::runtime_error("AI相談履歴のprovider種別が不正です。");
}

std::string s_threadLogFileName(const GUID& conversationId)
{
    // _rebuildIndexFromLogs recovers the id by stripping this 7-character prefix and 5-character
    // suffix.
    return "thread-" + s_guidToString(conversationId) + ".json";
}

bool s_isValidThreadLogFileName(const std::string& fileName)
{
    static constexpr std::string_view kPrefix = "thread-";
    static constexpr std::string_view kSuffix = ".json";
    // 13 is 7 for "thread-", plus 5 for ".json", plus at least one character in between.
    // "thread-a.json" passes, while "thread-.json" is rejected.
    if (fileName.size() < 13 || !fileName.starts_with(kPrefix) || !fileName.ends_with(kSuffix))
        return false;
    const std::string_view middle =
        std::string_view(fileName).substr(kPrefix.size(), fileName.size() - kPrefix.size() - kSuffix.size());
    return std::all_of(middle.begin(), middle.end(), s_isLogNameCharacter);
}

// Every character outside the allowed set becomes '_', so the threadId "ab/c.1" gives
// "thread-ab_c_1.json". An empty id gives an empty name, which the repair reads as "no older log".
std::string s_legacyThreadLogFileName(const std::string& threadIdText)
{
    if (threadIdText.empty())
        return {};
    std::string name = "thread-";
    for (char c : threadIdText)
        name.push_back(s_isLogNameCharacter(c) ? c : '_');
    return name + ".json";
}

// --- The store ------------------------------------------------------------------------------

KolvaAgent2HistoryStore::KolvaAgent2HistoryStore(fs::path vaultFolder) : m_vaultFolder(std::move(vaultFolder)) {}

// out is cleared first, so a throw from loading or saving leaves the caller with no store at all.
// The index is saved right after loading, which rewrites an older layout in the current one on
// first open.
void KolvaAgent2HistoryStore::open(std::unique_ptr<KolvaAgent2HistoryStore>& out, const fs::path& vaultFolder)
{
    out.reset();
    // Handed over only once loaded and saved: a store that failed to load must never save
    // its empty index over the threads it could not read.
    std::unique_ptr<KolvaAgent2HistoryStore> store(new KolvaAgent2HistoryStore(vaultFolder));
    // The lock covers both the load and the save. Another store on the same process cannot write
    // the index between them.
    std::lock_guard<std::recursive_mutex> lock(s_agentHistoryLock);
    ThreadIndex index = store->loadThreadIndex();
    store->activeConversationId = index.activeConversationId;
    store->threads = std::move(index.threads);
    // Saving here also creates the folders. A vault with no index gets an empty current-layout
    // index file at once.
    store->saveThreadIndex(store->_currentIndex());
    out = std::move(store);
}

fs::path KolvaAgent2HistoryStore::agentsFolder() const
{
    return m_vaultFolder / kDataFolderName / kAgentsFolderName;
}

fs::path KolvaAgent2HistoryStore::threadIndexPath() const
{
    return agentsFolder() / kIndexFileName;
}

// The name is checked before any path is built. A name taken from an index's content cannot reach
// outside the logs folder.
fs::path KolvaAgent2HistoryStore::threadLogPath(const std::string& fileName) const
{
    if (!s_isValidThreadLogFileName(fileName))
        throw std::runtime_error("AI相談履歴ファイル名に使用できない文字が含まれています。");
    return m_vaultFolder / kLogsFolderName / fileName;
}

fs::path KolvaAgent2HistoryStore::_logPathOf(const GUID& conversationId) const
{
    return threadLogPath(s_threadLogFileName(conversationId));
}

void KolvaAgent2HistoryStore::_ensureFolders() const
{
    // The data folder comes first because s_createFolder creates only one level.
    s_createFolder(m_vaultFolder / kDataFolderName);
    s_createFolder(agentsFolder());
}

void KolvaAgent2HistoryStore::_ensureLogsFolder() const
{
    s_createFolder(m_vaultFolder / kLogsFolderName);
}

// This returns a copy and does not lock. Callers that need a consistent view hold
// s_agentHistoryLock themselves.
KolvaAgent2HistoryStore::ThreadIndex KolvaAgent2HistoryStore::_currentIndex() const
{
    return ThreadIndex{activeConversationId, threads};
}

KolvaAgent2HistoryStore::ThreadIndex KolvaAgent2HistoryStore::snapshotThreadIndex() const
{
    // The active id and the list are copied under the lock, so the caller gets a matching pair.
    std::lock_guard<std::recursive_mutex> lock(s_agentHistoryLock);
    return _currentIndex();
}

// saveThreadIndex does not take the lock; open, updateThread and deleteThread call it while
// holding it.
void KolvaAgent2HistoryStore::saveThreadIndex(const ThreadIndex& index)
{
    _ensureFolders();
    json list = json::array();
    // Every entry is checked before the write. A null id therefore throws while the file on disk
    // is still the previous one.
    for (const ThreadEntry& entry : index.threads) {
        if (entry.conversationId.isNull())
            throw std::runtime_error("AI相談スレッド管理ファイルへ空の会話IDは保存できません。");
        list.push_back(s_threadToJson(entry));
    }
    json container = json::object();
    // A null active id is stored as "". On the next load that text does not parse as a GUID, so no
    // conversation is active.
    container["activeConversationId"] =
        index.activeConversationId.isNull() ? std::string() : s_guidToString(index.activeConversationId);
    container["threads"] = std::move(list);
    json root = json::object();
    root["consultationThreads"] = std::move(container);
    root["version"] = kCurrentVersion;
    s_writeDocument(threadIndexPath(), root);
}

void KolvaAgent2HistoryStore::updateThread(const GUID& conversationId, uint32_t provider, const std::string& model,
                                           const std::string& reasoningEffort, const std::string& preview,
                                           uint64_t now)
{
    // A null id is refused before locking and before anything is changed.
    if (conversationId.isNull())
        throw std::runtime_error("更新するAI相談の会話IDが空です。");
    std::lock_guard<std::recursive_mutex> lock(s_agentHistoryLock);
    // The change is made on a copy and kept only once the index file holds it.
    ThreadIndex index = _currentIndex();
    auto it = std::find_if(index.threads.begin(), index.threads.end(),
                           [&](const ThreadEntry& entry) { return entry.conversationId == conversationId; });
    // An unknown conversation with an empty preview is ignored completely. The active id is not
    // moved either, so a thread appears in the index only once it has something to show.
    if (it == index.threads.end()) {
        if (preview.empty())
            return;
        ThreadEntry entry;
        entry.conversationId = conversationId;
        entry.createdAt = now;
        entry.updatedAt = now;
        // A new thread goes to the end of the list, so the list stays in creation order.
        index.threads.push_back(std::move(entry));
        // push_back may reallocate, which invalidates it. The iterator is therefore taken again
        // from the new end.
        it = index.threads.end() - 1;
    }
    index.activeConversationId = conversationId;
    it->provider = provider;
    it->model = model;
    it->reasoningEffort = reasoningEffort;
    it->updatedAt = now;
    if (it->createdAt == 0)
        it->createdAt = now;
    // The title follows the preview until the user edits it. For example, a new thread with
    // preview "Hello" gets title "Hello", and a later preview of "Bye" renames it unless
    // titleEditedByUser is set.
    if (!preview.empty()) {
        it->preview = preview;
        if (!it->titleEditedByUser)
            it->title = preview;
    }
    // If saving throws, the members below are never assigned, so memory still matches the file.
    saveThreadIndex(index);
    activeConversationId = index.activeConversationId;
    threads = std::move(index.threads);
}

void KolvaAgent2HistoryStore::deleteThread(const GUID& conversationId)
{
    if (conversationId.isNull())
        throw std::runtime_error("削除するAI相談の会話IDが空です。");
    std::lock_guard<std::recursive_mutex> lock(s_agentHistoryLock);
    const auto isDeleted = [&](const ThreadEntry& entry) { return entry.conversationId == conversationId; };
    // Deleting an unknown id is an error rather than a silent no-op.
    if (std::none_of(threads.begin(), threads.end(), isDeleted))
        throw std::runtime_error("削除するAI相談履歴が見つかりません。");

    const fs::path log = _logPathOf(conversationId);
    // The log is removed before the index entry. A log that is already missing is fine. If unlink
    // fails, the index and the members stay as they were.
    if (::unlink(log.c_str()) != 0 && errno != ENOENT)
        throw std::runtime_error("AI相談履歴ファイルを削除できませんでした。");

    ThreadIndex index = _currentIndex();
    std::erase_if(index.threads, isDeleted);
    // Deleting the active conversation leaves no conversation active.
    if (index.activeConversationId == conversationId)
        index.activeConversationId = GUID{};
    saveThreadIndex(index);
    activeConversationId = index.activeConversationId;
    threads = std::move(index.threads);
}

void KolvaAgent2HistoryStore::appendMessage(const GUID& conversationId, uint32_t providerType,
                                            const std::string& providerInternalId, const std::string& role,
                                            const std::string& message, uint64_t utcTimestamp, json metadata)
{
    // All arguments are checked before the logs folder or any file is touched.
    if (conversationId.isNull())
        throw std::runtime_error("AI相談履歴へ追記する会話が開始されていません。");
    if (role != "user" && role != "assistant" && role != "system")
        throw std::runtime_error("AI相談履歴に保存できる発話種別ではありません。");
    if (!metadata.is_null() && !metadata.is_object())
        throw std::runtime_error("AI相談履歴メタ情報の形式が不正です。");
    // The provider name is computed first, so an unknown provider number throws before the log is
    // read or written.
    const std::string typeText = s_providerTypeToHistoryId(providerType);

    _ensureLogsFolder();
    const fs::path path = _logPathOf(conversationId);
    // A log that exists but is damaged or a link throws here. The message is then not written, and
    // the file stays as it was.
    json document = s_parseThreadLog(path);
    document["version"] = kCurrentVersion;
    // The first provider that writes a conversation stays recorded.
    const auto type = document.find("providerType");
    // Only a missing, null or empty provider type is filled in. A conversation keeps the provider
    // that wrote first, even if a later call names another.
    if (type == document.end() || type->is_null() || (type->is_string() && type->get_ref<const std::string&>().empty()))
        document["providerType"] = typeText;
    const auto internalId = document.find("providerInternalId");
    // Unlike the provider type, a non-empty internal id replaces the stored one on every call, so
    // the latest value wins.
    if (internalId == document.end() || internalId->is_null())
        document["providerInternalId"] = "";
    if (!providerInternalId.empty())
        document["providerInternalId"] = providerInternalId;

    // An empty message still writes the header. The provider and internal id can be recorded
    // before any text arrives.
    if (!message.empty()) {
        json item = json::object();
        item["utcTimestamp"] = utcTimestamp;
        item["role"] = role;
        // Only the message text is masked. Metadata is stored as the caller passed it.
        item["message"] = applyDisplayMasks(message);
        if (!metadata.is_null())
            item["metadata"] = std::move(metadata);
        document["messages"].push_back(std::move(item));
    }
    s_writeDocument(path, document);
}

KolvaAgent2HistoryStore::ThreadLog KolvaAgent2HistoryStore::readThreadLog(const GUID& conversationId) const
{
    if (conversationId.isNull())
        throw std::runtime_error("AI相談履歴を読み込む会話が選択されていません。");
    // A missing log yields a log with no messages. readThreadLog itself does not lock;
    // readThreadLogLocked is the locking form.
    return s_threadLogFromDocument(s_parseThreadLog(_logPathOf(conversationId)));
}

KolvaAgent2HistoryStore::ThreadLog KolvaAgent2HistoryStore::readThreadLogLocked(const GUID& conversationId) const
{
    std::lock_guard<std::recursive_mutex> lock(s_agentHistoryLock);
    return readThreadLog(conversationId);
}

// --- Display masks --------------------------------------------------------------------------

void KolvaAgent2HistoryStore::addDisplayMask(const std::string& realText, const std::string& mask)
{
    // The lock guards m_displayMasks while it is changed.
    std::lock_guard<std::recursive_mutex> lock(s_agentHistoryLock);
    // Registering text that is already known replaces its mask instead of adding a second entry.
    // An empty text throws, because it would match at every position.
    const auto registerMask = [this, &mask](const std::string& text) {
        if (text.empty())
            throw std::runtime_error("AI相談履歴の表示マスク文字列が空です。");
        for (DisplayMask& known : m_displayMasks) {
            if (known.realText == text) {
                known.mask = mask;
                return;
            }
        }
        m_displayMasks.push_back(DisplayMask{text, mask});
    };
    registerMask(realText);
    // A path with backslashes is also registered in its slash form. "C:\\v\\a" therefore masks
    // "C:/v/a" as well. When there are no backslashes, only one entry is added.
    std::string forward = realText;
    std::replace(forward.begin(), forward.end(), '\\', '/');
    if (forward != realText)
        registerMask(forward);
}

std::string KolvaAgent2HistoryStore::applyDisplayMasks(const std::string& text) const
{
    if (m_displayMasks.empty())
        return text;
    // The masks are sorted on a copy, so m_displayMasks keeps its registration order.
    std::vector<DisplayMask> masks = m_displayMasks;
    // Longest first, so a subfolder's mask wins over its parent's.
    std::sort(masks.begin(), masks.end(), [](const DisplayMask& a, const DisplayMask& b) {
        if (a.realText.size() != b.realText.size())
            return a.realText.size() > b.realText.size();
        // Masks of equal length are ordered by their text, so the result does not depend on the
        // order they were added.
        return a.realText < b.realText;
    });
    // For example, with "/v/sub" masked as "[S]" and "/v" as "[V]", the text "/v/sub/x" becomes
    // "[S]/x", because the longer mask is applied first.
    std::string result = text;
    for (const DisplayMask& mask : masks) {
        size_t pos = 0;
        while ((pos = result.find(mask.realText, pos)) != std::string::npos) {
            result.replace(pos, mask.realText.size(), mask.mask);
            // The search resumes after the inserted mask. A mask that contains its own real text
            // therefore cannot be matched again and loop forever.
            pos += mask.mask.size();
        }
    }
    return result;
}

// --- Loading and repair ---------------------------------------------------------------------

KolvaAgent2HistoryStore::ThreadIndex KolvaAgent2HistoryStore::loadThreadIndex()
{
    // With no index file the result is empty. open then saves it, so the first open of a vault
    // creates the file.
    const fs::path path = threadIndexPath();
    if (!s_exists(path))
        return {};

    const std::vector<uint8_t> bytes = KolvaFile::readAll(path);
    json root = s_parseJsonTextOrDiscarded(bytes);
    if (root.is_discarded() || !root.is_object()) {
        // A damaged index must not cost the conversations: the file is kept beside as
        // ".bad" (".bad.2", … beside an earlier damage's copy, which stays) and the list is
        // rebuilt from the logs, which hold every message.
        s_repairDiagnostic(root.is_discarded() ? "AI相談スレッド管理ファイルが壊れています。"
                                               : "AI相談スレッド管理ファイルの形式が不正です。");
        // If the damaged bytes cannot be kept aside, loading stops with the cause. The index is
        // not rebuilt, so nothing can overwrite the only copy.
        const KolvaKeptDamagedFile kept = s_keepDamagedCopy(path, bytes);
        if (!kept.kept())
            s_throwRuntimeError("AI相談スレッド管理ファイルの壊れた内容を残せませんでした。\n\n原因：" +
                                s_errnoCauseText(kept.error));
        return _rebuildIndexFromLogs();
    }

    const auto versionMember = root.find("version");
    // A missing or non-integer version counts as 0, which goes through the older layout's repair
    // path.
    const int64_t version =
        versionMember != root.end() && versionMember->is_number_integer() ? versionMember->get<int64_t>() : 0;
    const bool current = version == kCurrentVersion;

    const auto containerMember = root.find("consultationThreads");
    // A missing or malformed container gives an index with no threads. It is not treated as
    // damage.
    const json container =
        containerMember != root.end() && containerMember->is_object() ? *containerMember : json::object();

    // The older layout named the active thread "activeThreadId".
    const std::string activeText = s_stringMember(container, current ? "activeConversationId" : "activeThreadId");
    const std::optional<GUID> activeParsed = s_conversationIdFromText(activeText);

    const auto threadsMember = container.find("threads");
    json collection = threadsMember != container.end() && threadsMember->is_array() ? *threadsMember : json::array();
    // An older single-thread layout kept its fields directly on the container, marked by
    // "threadId". The container itself then stands in as the one entry.
    if (collection.empty()) {
        const auto single = container.find("threadId");
        if (single != container.end() && single->is_string())
            collection.push_back(container);
    }

    ThreadIndex index;
    for (const json& element : collection) {
        if (!element.is_object()) {
            s_repairDiagnostic("AI相談スレッド管理ファイル内の不正なthread entryをスキップしました。");
            continue;
        }
        const std::string threadIdText = s_stringMember(element, "threadId");
        std::optional<GUID> id = s_conversationIdFromText(s_stringMember(element, "conversationId"));
        // An entry without a usable conversationId needs one. onlyOne means a single entry
        // alongside an active id that parses, so that id can safely be taken as the entry's own.
        if (!id) {
            const bool onlyOne = collection.size() == 1 && activeParsed.has_value();
            if (!current) {
                // In the older layout an entry is never dropped for lack of an id. It gets a fresh
                // GUID, and repairThreadEntry copies its log under that name.
                id = onlyOne ? *activeParsed : s_newGuid();
            } else {
                // In the current layout a threadId that is itself a GUID is tried first. An entry
                // that still has no id is skipped with a diagnostic.
                id = s_conversationIdFromText(threadIdText);
                if (!id && onlyOne)
                    id = activeParsed;
                if (!id) {
                    s_repairDiagnostic("AI相談スレッド管理ファイル内の会話IDを復元できないthread entryをスキップしました。");
                    continue;
                }
            }
        }

        ThreadEntry entry;
        entry.conversationId = *id;
        entry.title = s_stringMember(element, "title");
        entry.preview = s_stringMember(element, "preview");
        // An older entry whose title is empty falls back to its "description".
        if (entry.title.empty())
            entry.title = s_stringMember(element, "description");
        const auto edited = element.find("titleEditedByUser");
        // With no flag stored, any non-empty title counts as edited by the user. updateThread then
        // does not overwrite a title that was already there.
        entry.titleEditedByUser = edited != element.end() && edited->is_boolean() ? edited->get<bool>()
                                                                                  : !entry.title.empty();
        entry.createdAt = s_fileTimeMember(element, "createdAt");
        entry.updatedAt = s_fileTimeMember(element, "updatedAt");
        // A FILETIME of 0 falls back to the Unix-seconds member, so either layout yields the same
        // unit.
        if (entry.createdAt == 0)
            entry.createdAt = s_fileTimeFromUnixMember(element, "createdAtUnix");
        if (entry.updatedAt == 0)
            entry.updatedAt = s_fileTimeFromUnixMember(element, "updatedAtUnix");
        const std::string providerText = s_stringMember(element, "provider");
        // An empty provider means "unknown" in the current layout and Codex in the older one. The
        // current case is looked up in the log just below.
        entry.provider = providerText.empty() ? (current ? 0u : 1u) : s_providerTypeFromHistoryId(providerText);
        entry.model = s_stringMember(element, "model");
        entry.reasoningEffort = s_stringMember(element, "reasoningEffort");

        const std::string idText = s_guidToString(entry.conversationId);
        if (current) {
            if (entry.provider == 0) {
                // A damaged log fails the whole load here. Only a damaged index leads to the
                // rebuild.
                const json log = s_parseThreadLog(_logPathOf(entry.conversationId));
                const auto type = log.find("providerType");
                if (type != log.end() && type->is_string())
                    entry.provider = s_providerTypeFromHistoryId(type->get<std::string>());
            }
            // The active id is matched by comparing its text with the entry's formatted id.
            if (activeText == idText)
                index.activeConversationId = entry.conversationId;
        } else {
            // The older log is copied to the conversation's own name before the entry is kept. The
            // older active text may name either the threadId or the new id.
            repairThreadEntry(element, entry, entry.provider, threadIdText);
            if (activeText == threadIdText || activeText == idText)
                index.activeConversationId = entry.conversationId;
        }
        index.threads.push_back(std::move(entry));
    }
    return index;
}

void KolvaAgent2HistoryStore::repairThreadEntry(const json& element, const ThreadEntry& entry, uint32_t provider,
                                                const std::string& threadIdText)
{
    _ensureLogsFolder();
    // When the target already exists, it is both the source and the destination, and it is
    // rewritten in the current layout.
    const fs::path target = _logPathOf(entry.conversationId);
    fs::path source = target;
    if (!s_exists(target)) {
        std::string name = s_stringMember(element, "logFileName");
        // A logFileName that fails the name rules is ignored, and the name derived from threadId
        // is tried instead.
        if (!name.empty() && !s_isValidThreadLogFileName(name)) {
            s_repairDiagnostic("AI相談スレッド管理ファイル内の不正なlogFileNameを無視しました。");
            name.clear();
        }
        if (name.empty())
            name = s_legacyThreadLogFileName(threadIdText);
        // When no name can be derived, source stays equal to target. That file does not exist, so
        // the repair ends just below.
        if (!name.empty())
            source = threadLogPath(name);
    }
    if (!s_exists(source))
        return;
    // The older name comes from the index's content: a link there counts as missing.
    if (s_isSymlink(source)) {
        s_repairDiagnostic("AI相談スレッド管理ファイル内の不正なlogFileNameを無視しました。");
        return;
    }

    // A damaged older log throws out of here and fails loadThreadIndex. The source file is read
    // but never deleted.
    json document = s_parseThreadLog(source);
    document["version"] = kCurrentVersion;
    // The provider is always replaced by the one the index gave. The older threadId, when present,
    // becomes providerInternalId.
    document["providerType"] = s_providerTypeToHistoryId(provider);
    if (!threadIdText.empty()) {
        document["providerInternalId"] = threadIdText;
    } else {
        const auto internalId = document.find("providerInternalId");
        if (internalId == document.end() || internalId->is_null())
            document["providerInternalId"] = "";
    }
    s_writeDocument(target, document);
}

KolvaAgent2HistoryStore::ThreadIndex KolvaAgent2HistoryStore::_rebuildIndexFromLogs() const
{
    ThreadIndex index;
    const fs::path folder = m_vaultFolder / kLogsFolderName;
    std::error_code ec;
    // A missing or unreadable logs folder gives an empty index rather than an error.
    fs::directory_iterator it(folder, ec);
    if (ec)
        return index;
    for (const fs::directory_entry& file : it) {
        const std::string name = file.path().filename().string();
        // Only regular files with a valid log name are used. Links and folders are passed over.
        if (!s_isValidThreadLogFileName(name) || !file.is_regular_file(ec) || file.is_symlink(ec))
            continue;
        // Only logs named after their conversation can be restored; the older names were
        // copied to such a name when their index was first opened.
        const std::optional<GUID> id = s_conversationIdFromText(name.substr(7, name.size() - 12));
        if (!id)
            continue;
        try {
            // Each log is checked in full. A bad one is traced and skipped, so one damaged log
            // does not cost the others.
            const ThreadLog log = s_threadLogFromDocument(s_parseThreadLog(file.path()));
            ThreadEntry entry;
            entry.conversationId = *id;
            entry.provider = log.providerType;
            entry.preview = s_previewFromMessages(log.messages);
            entry.title = entry.preview;
            // The first and last message times become the entry's creation and update times.
            // Model, effort and the active id are not kept in logs, so they stay unset.
            if (!log.messages.empty()) {
                entry.createdAt = log.messages.front().utcTimestamp;
                entry.updatedAt = log.messages.back().utcTimestamp;
            }
            index.threads.push_back(std::move(entry));
        } catch (const std::exception& e) {
            s_repairDiagnostic(name + ": " + e.what());
        }
    }
    // The folder's order is arbitrary; the list is shown oldest first.
    std::sort(index.threads.begin(), index.threads.end(), [](const ThreadEntry& a, const ThreadEntry& b) {
        // Entries with equal creation times are ordered by their id text, so the rebuilt order
        // does not depend on the folder listing.
        if (a.createdAt != b.createdAt)
            return a.createdAt < b.createdAt;
        return s_guidToString(a.conversationId) < s_guidToString(b.conversationId);
    });
    return index;
}

// --- Preview --------------------------------------------------------------------------------

std::string KolvaAgent2HistoryStore::s_previewFromMessages(const std::vector<Message>& messages)
{
    // The preview is taken from the first non-empty user message and limited to 60 UTF-8
    // characters, not bytes.
    constexpr size_t kPreviewCharacters = 60;
    const auto first = std::find_if(messages.begin(), messages.end(), [](const Message& message) {
        return message.m_role == "user" && !message.m_message.empty();
    });
    if (first == messages.end())
        return {};
    const std::string& text = first->m_message;
    size_t pos = 0;
    size_t count = 0;
    while (pos < text.size()) {
        const size_t length = s_utf8CharLength(static_cast<unsigned char>(text[pos]));
        // Text of 61 characters gives its first 60 plus "...", while exactly 60 comes back whole.
        // A lead byte whose character runs past the end is cut off, and "..." is appended.
        if (count == kPreviewCharacters || pos + length > text.size())
            return text.substr(0, pos) + "...";
        pos += length;
        ++count;
    }
    return text;
}
