// Checks shared by the posting-site and contest operations of the session, the outline and
// the agent tools: node guards, the tags text, the status vocabularies and the search terms
// of the publication search.
#pragma once

#include "model/outline/KolvaOutlineNode.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class KolvaOutlineState;

// A copy of the node when it is of the kind; else std::runtime_error with the kind's message.
// Index faults are getNode's ("invalid node index", "node has been deleted.").
// PostingSite: "投稿サイト設定は投稿サイトエンティティでのみ使用できます。"
KolvaOutlineNode s_requirePostingSiteNode(const KolvaOutlineState& outline, uint32_t index);
// Kobo: "公募設定は公募エンティティでのみ使用できます。"
KolvaOutlineNode s_requireKoboNode(const KolvaOutlineState& outline, uint32_t index);
// PublishedRevision: "投稿サイトへ登録する公開原稿を選択してください。"
KolvaOutlineNode s_requirePublishedManuscriptNode(const KolvaOutlineState& outline, uint32_t index);

// "" gives "[]"; otherwise the text must be a JSON array of strings and is returned as
// given; else "投稿タグは文字列配列のJSONで保存してください。".
std::string s_checkPostingTagsJson(const std::string& tags);
// The array's strings in order ("" gives none); else "投稿タグJSONが不正です。".
std::vector<std::string> s_parsePostingTags(const std::string& tags);

// The vocabularies, compared exactly.
bool s_isPublicationState(std::string_view state);
bool s_isKoboEntryStatus(std::string_view status);
bool s_isKoboEntryRoute(std::string_view route);

// UTF-16 with A-Z folded to a-z, nothing else (no locale: fullwidth letters stay).
std::u16string s_foldSearchText(std::string_view utf8);
// The folded text cut at white space (tab, LF, VT, FF, CR, space and the ideographic space
// U+3000) into its non-empty runs.
std::vector<std::u16string> s_splitSearchTerms(std::string_view utf8);
// Every query tag equals (folded) some whole tag of the row; an empty query matches.
bool s_tagsMatch(const std::vector<std::string>& rowTags, const std::vector<std::string>& queryTags);
