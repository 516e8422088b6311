"""Prints the Unix seconds of each "zone YYYY-MM-DDTHH:MM:SS" wall-clock time read from standard input.

An independent reading of the zone files for the tests that move series across a clock change; the
times asked for are never in a gap or an overlap.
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
