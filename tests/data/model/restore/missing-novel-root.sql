-- No novel root row.
delete from nodes where nodeId = X'3ca79b121ea28a479a75065bbfe1e558'; -- novel
update nodes set children = X'a0422ebad056d54aa12000ea2a2b1087e9c8d5cc61764d4ea4661a494045b347' where nodeId = X'339c5effc442e24fa885824596109f01'; -- root
