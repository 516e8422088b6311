"""Prints the UTC offset in seconds of each "zone instant" line read from standard input.

An independent reading of the same TZif files (and their footer rules) for the zone tests.
"""
import sys
import zoneinfo
from datetime import datetime

zones = {}
out = []
for line in sys.stdin:
    name, seconds = line.split()
    zone = zones.get(name)
    if zone is None:
        zone = zones[name] = zoneinfo.ZoneInfo(name)
    at = datetime.fromtimestamp(int(seconds), zone)
    out.append(f"{name} {seconds} {int(at.utcoffset().total_seconds())}")
sys.stdout.write("\n".join(out) + "\n")
