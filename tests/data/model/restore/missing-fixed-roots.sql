-- A vault from before posting sites and contests: neither fixed root exists.
delete from nodes where nodeId = X'65fcd67ab3cf5e49b4380430d3a3678c'; -- posting-root
delete from nodes where nodeId = X'0585b8fc42289042aea3cdcf57cfc8b7'; -- kobo-root
update nodes set children = X'b6db4827c9b82b47acfe09f46b416f8ce4e2e4520f6a09419d5595c647ae187dbf1e433301f8d240af493cb3923e64e7' where nodeId = X'3ca79b121ea28a479a75065bbfe1e558'; -- novel root without them
