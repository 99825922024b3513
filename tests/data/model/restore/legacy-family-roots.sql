-- Rows of a version before family roots: the migration left the column NULL.
update nodes set familyRootNodeId = NULL, revisionRootNodeId = NULL;
