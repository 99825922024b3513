CREATE TABLE nodes (
    nodeId blob primary key,
    familyRootNodeId blob check (familyRootNodeId is null or length(familyRootNodeId) = 16),
    revisionRootNodeId blob check (revisionRootNodeId is null or length(revisionRootNodeId) = 16),
    type integer not null,
    kind integer not null,
    isExpand integer not null default 0,
    displayName text not null,
    linkTo blob not null default x'',
    children blob not null
);
CREATE TABLE settings (
    key text primary key,
    value text not null
);
CREATE TABLE owner (
    key integer primary key,
    author text,
    sceneChangeMarker text,
    softSceneChangeLines integer
);
CREATE TABLE works (
    workNodeId blob primary key references nodes(nodeId) on delete cascade,
    allowAi integer not null default 0,
    goalChars integer not null default 0,
    targetDeadlineAt integer not null default 0,
    author text not null default '',
    sceneChangeMarker text not null default '＊＊＊＊',
    softSceneChangeLines integer not null default 2,
    manuscriptState text not null default 'draft'
);
CREATE TABLE manuscript_review_statuses (
    manuscriptNodeId blob primary key references nodes(nodeId) on delete cascade,
    status text not null check (status in ('ready', 'reviewed')),
    reviewedAt integer,
    check ((status = 'ready' and reviewedAt is null) or (status = 'reviewed' and reviewedAt is not null and reviewedAt > 0))
);
CREATE TABLE agent_memo_attributes (
    nodeId blob primary key references nodes(nodeId) on delete cascade,
    status text not null check (status in ('done', 'rejected', 'corrected', 'hiddenFromAi')),
    updatedAt integer not null check (updatedAt > 0)
);
CREATE TABLE node_ai_work_statuses (
    nodeId blob primary key references nodes(nodeId) on delete cascade,
    status text not null check (status in ('started', 'analyzed')),
    updatedAt integer not null check (updatedAt > 0)
);
CREATE TABLE agent_personalization (
    key integer primary key check (key = 1),
    body text not null check (length(body) <= 4000),
    updatedAt integer not null default 0 check (updatedAt >= 0)
);
CREATE TABLE agent_memory (
    memoryId blob primary key check (length(memoryId) = 16),
    displayName text not null check (length(displayName) <= 80),
    body text not null check (length(body) <= 1200),
    memoryType text not null check (memoryType in ('preference', 'instruction', 'fact', 'caution', 'temporary_policy')),
    category text not null default '',
    scope text not null check (scope in ('vault', 'work', 'revision', 'node')),
    scopeNodeId blob check (scopeNodeId is null or length(scopeNodeId) = 16),
    status text not null check (status in ('active', 'disabled', 'pending_approval', 'archived')),
    disabledReason text not null default '',
    priority text not null check (priority in ('high', 'normal', 'low')),
    confidence text not null check (confidence in ('user_stated', 'ai_inferred')),
    source text not null check (source in ('user_explicit', 'ai_proposed', 'imported')),
    sourceRef text not null default '',
    createdByProvider text not null default 'user',
    lastModifiedByProvider text not null default 'user',
    targetProviders text not null default '["all"]',
    pendingAction text not null check (pendingAction in ('none', 'remember', 'update', 'forgetForProvider', 'forgetGlobally')),
    supersedesMemoryId blob check (supersedesMemoryId is null or length(supersedesMemoryId) = 16),
    expiresAt integer not null default 0,
    createdAt integer not null check (createdAt > 0),
    updatedAt integer not null check (updatedAt > 0),
    check ((status = 'pending_approval' and pendingAction <> 'none') or (status <> 'pending_approval' and pendingAction = 'none'))
);
CREATE TABLE posting_sites (
    postingSiteNodeId blob primary key references nodes(nodeId) on delete cascade,
    myPageUrl text not null default ''
);
CREATE TABLE posting_site_publications (
    postingSiteNodeId blob not null references nodes(nodeId) on delete cascade,
    publishedRevisionNodeId blob not null references nodes(nodeId) on delete cascade,
    publicationNodeId blob unique references nodes(nodeId) on delete cascade check (publicationNodeId is null or length(publicationNodeId) = 16),
    synopsis text not null default '',
    tags text not null default '[]',
    publicationState text not null default 'scheduled' check (publicationState in ('serializing', 'scheduled', 'completed', 'unfinished')),
    firstPublishedAt integer not null default 0,
    managementUrl text not null default '',
    readerUrl text not null default '',
    primary key (postingSiteNodeId, publishedRevisionNodeId)
);
CREATE TABLE kobos (
    koboNodeId blob primary key references nodes(nodeId) on delete cascade,
    entryRoute text not null default 'unpublished' check (entryRoute in ('postingSite', 'unpublished')),
    postingSiteNodeId blob references nodes(nodeId) on delete set null check (postingSiteNodeId is null or length(postingSiteNodeId) = 16),
    entryStartAt integer not null default 0,
    entryEndAt integer not null default 0,
    koboUrl text not null default '',
    announcementUrl text not null default '',
    requirementMinCharCount integer,
    requirementMaxCharCount integer,
    requirementText text,
    check (requirementMinCharCount is null or requirementMinCharCount >= 0),
    check (requirementMaxCharCount is null or requirementMaxCharCount >= 0),
    check (requirementMinCharCount is null or requirementMaxCharCount is null or requirementMinCharCount <= requirementMaxCharCount),
    check ((entryRoute = 'postingSite' and postingSiteNodeId is not null) or (entryRoute = 'unpublished' and postingSiteNodeId is null))
);
CREATE TABLE kobo_entries (
    koboNodeId blob not null references nodes(nodeId) on delete cascade,
    entryNodeId blob unique references nodes(nodeId) on delete cascade check (entryNodeId is null or length(entryNodeId) = 16),
    revisionNodeId blob not null references nodes(nodeId) on delete cascade,
    postingSiteNodeId blob references nodes(nodeId) on delete set null check (postingSiteNodeId is null or length(postingSiteNodeId) = 16),
    publishedRevisionNodeId blob not null references nodes(nodeId) on delete cascade,
    entryStatus text not null default 'notApplied' check (entryStatus in ('notApplied', 'considering', 'applied', 'announced', 'awarded')),
    primary key (koboNodeId, revisionNodeId)
);
CREATE TABLE kobo_events (
    koboNodeId blob not null references nodes(nodeId) on delete cascade,
    eventId blob not null,
    eventName text not null default '',
    timingText text not null default '',
    rangeStartAt integer not null default 0,
    rangeEndAt integer not null default 0,
    primary key (koboNodeId, eventId)
);
CREATE TABLE documents (
    nodeId blob primary key,
    writeBeginAt integer,
    writeEndAt integer,
    createdAt integer,
    updatedAt integer,
    charCount integer not null default 0,
    body text not null default ''
);
CREATE TABLE manuscript_writing_metrics (
    nodeId blob primary key,
    totalCharCount integer not null,
    dialogueCharCount integer not null,
    sceneCount integer not null,
    hardSceneChangeCount integer not null,
    softSceneChangeCount integer not null,
    parserVersion integer not null,
    sceneChangeMarker text not null,
    softSceneChangeLines integer not null
);
CREATE VIRTUAL TABLE document_body_fts using fts5(
    body,
    content = 'documents',
    content_rowid = 'rowid',
    tokenize = 'trigram'
)
/* document_body_fts(body) */;
CREATE TABLE IF NOT EXISTS 'document_body_fts_data'(id INTEGER PRIMARY KEY, block BLOB);
CREATE TABLE IF NOT EXISTS 'document_body_fts_idx'(segid, term, pgno, PRIMARY KEY(segid, term)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS 'document_body_fts_docsize'(id INTEGER PRIMARY KEY, sz BLOB);
CREATE TABLE IF NOT EXISTS 'document_body_fts_config'(k PRIMARY KEY, v) WITHOUT ROWID;
CREATE TABLE media (
    mediaId blob primary key,
    mimeType text not null default 'application/octet-stream',
    bytes blob not null
);
CREATE TABLE document_media_refs (
    nodeId blob not null,
    mediaId blob not null,
    primary key (nodeId, mediaId)
);
CREATE INDEX idx_document_media_refs_media_id on document_media_refs(mediaId);
CREATE TRIGGER documents_ai_document_body_fts after insert on documents
when length(new.body) > 0
begin
    insert into document_body_fts(rowid, body) values (new.rowid, new.body);
end;
CREATE TRIGGER documents_ad_document_body_fts after delete on documents
when length(old.body) > 0
begin
    insert into document_body_fts(document_body_fts, rowid, body) values ('delete', old.rowid, old.body);
end;
CREATE TRIGGER documents_au_body_document_body_fts after update of body on documents
when old.body is not new.body
begin
    insert into document_body_fts(document_body_fts, rowid, body) select 'delete', old.rowid, old.body where length(old.body) > 0;
    insert into document_body_fts(rowid, body) select new.rowid, new.body where length(new.body) > 0;
end;
CREATE INDEX idx_nodes_familyRootNodeId on nodes(familyRootNodeId);
CREATE INDEX idx_nodes_familyRootNodeId_revisionRootNodeId on nodes(familyRootNodeId, revisionRootNodeId);
CREATE INDEX idx_nodes_familyRootNodeId_kind on nodes(familyRootNodeId, kind);
CREATE INDEX idx_nodes_familyRootNodeId_revisionRootNodeId_kind on nodes(familyRootNodeId, revisionRootNodeId, kind);
CREATE INDEX idx_nodes_kind_familyRootNodeId_revisionRootNodeId on nodes(kind, familyRootNodeId, revisionRootNodeId);
CREATE INDEX idx_documents_charCount on documents(charCount);
CREATE INDEX idx_agent_memory_status_priority_updatedAt on agent_memory(status, priority, updatedAt);
CREATE INDEX idx_agent_memory_supersedesMemoryId on agent_memory(supersedesMemoryId) where supersedesMemoryId is not null;
CREATE INDEX idx_posting_site_publications_publishedRevisionNodeId on posting_site_publications(publishedRevisionNodeId);
CREATE UNIQUE INDEX idx_posting_site_publications_publicationNodeId on posting_site_publications(publicationNodeId) where publicationNodeId is not null;
CREATE INDEX idx_kobo_entries_posting_publication on kobo_entries(postingSiteNodeId, publishedRevisionNodeId);
CREATE UNIQUE INDEX idx_kobo_entries_entryNodeId on kobo_entries(entryNodeId) where entryNodeId is not null;
CREATE INDEX idx_kobo_entries_revisionNodeId on kobo_entries(revisionNodeId);
