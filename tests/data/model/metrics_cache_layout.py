# Prints the header fields and records of a metrics.cache file, read with struct, so the
# tests check the stored layout independently of the code that writes it.
import struct
import sys

data = open(sys.argv[1], "rb").read()
magic, version, revision, count, record_size, payload = struct.unpack_from("<16s5Q", data, 0)
print(magic.decode("ascii"), version, revision, count, record_size, payload, len(data))
for record in struct.iter_unpack("<4Q", data[56:56 + payload]):
    print(*record)
