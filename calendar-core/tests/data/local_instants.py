"""Prints the Unix seconds of each "zone YYYY-MM-DDTHH:MM:SS" wall-clock time read from standard input.

An independent reading of the zone files for the tests that move series across a clock change. A
time the clocks skip is read with the offset before the gap, and a time they show twice is its first
instant (fold 0), as RFC 5545 reads both.
"""
import sys
import zoneinfo
from datetime import datetime

out = []
for line in sys.stdin:
    name, local = line.split()
    at = datetime.fromisoformat(local).replace(tzinfo=zoneinfo.ZoneInfo(name))
    out.append(str(int(at.timestamp())))
sys.stdout.write("\n".join(out) + "\n")
