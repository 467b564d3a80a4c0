#!/bin/sh
# Regenerates the example boolean vector files byte for byte:
# comment, "\n#", the size in decimal, "\n", then size/8+1 bytes in which
# bit i is bit (i mod 8) of byte i/8.
set -e
cd "$(dirname "$0")"
# 20 bits: 0, 2, 4, ..., 18 (every even position).
printf 'even positions\n#20\n\125\125\005' > a.bv
# 20 bits: 0 to 9.
printf 'first half\n#20\n\377\003\000' > b.bv
# 20 bits: 3, 9, 15, 19.
printf 'four reads\n#20\n\010\202\010' > c.bv
