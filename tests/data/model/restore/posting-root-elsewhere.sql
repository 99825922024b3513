-- The posting-site root hangs under the generic outline with another name.
update nodes set children = X'b6db4827c9b82b47acfe09f46b416f8ce4e2e4520f6a09419d5595c647ae187dbf1e433301f8d240af493cb3923e64e70585b8fc42289042aea3cdcf57cfc8b7' where nodeId = X'3ca79b121ea28a479a75065bbfe1e558'; -- novel root
update nodes set children = X'2101000000000040800000000000000065fcd67ab3cf5e49b4380430d3a3678c' where nodeId = X'a0422ebad056d54aa12000ea2a2b1087'; -- generic outline
update nodes set displayName = '旧投稿', type = 2 where nodeId = X'65fcd67ab3cf5e49b4380430d3a3678c'; -- posting-root
