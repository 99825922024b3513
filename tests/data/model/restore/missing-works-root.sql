-- No works root row.
delete from nodes where nodeId = X'bf1e433301f8d240af493cb3923e64e7'; -- works-root
update nodes set children = X'b6db4827c9b82b47acfe09f46b416f8ce4e2e4520f6a09419d5595c647ae187d65fcd67ab3cf5e49b4380430d3a3678c0585b8fc42289042aea3cdcf57cfc8b7' where nodeId = X'3ca79b121ea28a479a75065bbfe1e558'; -- novel root
