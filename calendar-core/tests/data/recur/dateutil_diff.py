#!/usr/bin/python3
"""Compares zc-expand with python-dateutil's rrule on generated rules.

Usage: dateutil_diff.py <path to zc-expand> [cases] [seed]

Each case is a random RRULE with a DTSTART in UTC that is the rule's own first instance (a
synchronised DTSTART, where the two expanders must agree), and a random window. The window's
occurrences printed by zc-expand must equal dateutil's instances in [from, to). Exit status 0 when
every case agrees, 1 with the differing cases on standard error, 77 when dateutil is missing.
"""

import random
import signal
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from datetime import datetime, timedelta

try:
    from dateutil import rrule as du
except ImportError:
    sys.exit(77)

FREQS = ["YEARLY", "MONTHLY", "WEEKLY", "DAILY", "HOURLY", "MINUTELY"]
DAYS = ["MO", "TU", "WE", "TH", "FR", "SA", "SU"]


def fmt(dt):
    return dt.strftime("%Y%m%dT%H%M%SZ")


def pick(rng, values, most):
    return sorted(rng.sample(values, rng.randint(1, most)))


def make_rule(rng):
    freq = rng.choice(FREQS)
    parts = ["FREQ=" + freq]
    if rng.random() < 0.5:
        parts.append("INTERVAL=%d" % rng.randint(1, 4))
    by_any = False
    if rng.random() < 0.3:
        parts.append("BYMONTH=" + ",".join(map(str, pick(rng, list(range(1, 13)), 3))))
        by_any = True
    if freq == "YEARLY" and rng.random() < 0.2:
        weeks = pick(rng, list(range(1, 54)), 3)
        if rng.random() < 0.3:
            weeks.append(-1)
        parts.append("BYWEEKNO=" + ",".join(map(str, weeks)))
        by_any = True
    if freq in ("YEARLY", "HOURLY", "MINUTELY") and rng.random() < 0.15 and "BYWEEKNO" not in ";".join(parts):
        days = pick(rng, list(range(1, 367)), 3)
        if rng.random() < 0.5:
            days.append(-rng.randint(1, 366))
        parts.append("BYYEARDAY=" + ",".join(map(str, days)))
        by_any = True
    if freq != "WEEKLY" and rng.random() < 0.3:
        days = pick(rng, list(range(1, 32)), 3)
        if rng.random() < 0.4:
            days.append(-rng.randint(1, 31))
        parts.append("BYMONTHDAY=" + ",".join(map(str, days)))
        by_any = True
    if rng.random() < 0.4:
        days = pick(rng, DAYS, 3)
        ordinals = freq in ("MONTHLY", "YEARLY") and "BYWEEKNO" not in ";".join(parts)
        if ordinals and rng.random() < 0.5:
            limit = 5 if freq == "MONTHLY" or "BYMONTH" in ";".join(parts) else 53
            days = ["%d%s" % (rng.choice([-1, 1]) * rng.randint(1, limit), d) for d in days]
        parts.append("BYDAY=" + ",".join(days))
        by_any = True
    if freq in ("YEARLY", "MONTHLY", "WEEKLY", "DAILY") and rng.random() < 0.2:
        parts.append("BYHOUR=" + ",".join(map(str, pick(rng, list(range(24)), 2))))
        by_any = True
    if freq in ("YEARLY", "MONTHLY", "WEEKLY", "DAILY", "HOURLY") and rng.random() < 0.15:
        parts.append("BYMINUTE=" + ",".join(map(str, pick(rng, [0, 15, 30, 45], 2))))
        by_any = True
    # dateutil's first WEEKLY period starts at DTSTART rather than at the start of its week, so
    # BYSETPOS picks from a shorter set there; RFC 5545 counts the whole week.
    if by_any and freq != "WEEKLY" and rng.random() < 0.2:
        parts.append("BYSETPOS=" + ",".join(map(str, sorted(rng.sample([1, 2, 3, -1, -2], rng.randint(1, 2))))))
    if rng.random() < 0.3:
        parts.append("WKST=" + rng.choice(DAYS))
    return parts, freq


def dateutil_departs(parts):
    """Whether the rule has a shape where dateutil departs from RFC 5545. The expander follows the
    RFC, so such rules are left out of the comparison; its own tests hold their dates."""
    names = dict(p.split("=", 1) for p in parts)
    if "BYWEEKNO" not in names:
        return False
    # A week number without a day: RFC 5545 3.3.10 takes what the rule does not say from DTSTART,
    # so each named week gives the DTSTART's weekday; dateutil lists all seven days.
    if not any(n in names for n in ("BYDAY", "BYMONTHDAY", "BYYEARDAY")):
        return True
    # Week 1 and the last week may hold days of the neighbouring calendar year. RFC 5545 counts them
    # in the year whose week they are, dateutil in their calendar year: the two differ when INTERVAL
    # skips one of those years or BYSETPOS counts within the year.
    weeks = {int(w) for w in names["BYWEEKNO"].split(",")}
    may_cross = bool(weeks & {1, 52, 53, -1})
    return may_cross and (int(names.get("INTERVAL", "1")) > 1 or "BYSETPOS" in names)


def week_year(day, wkst):
    """The year whose weeks (starting on `wkst`, week 1 holding 4 January) hold the day."""
    start = DAYS.index(wkst)
    for year in (day.year + 1, day.year, day.year - 1):
        jan4 = datetime(year, 1, 4)
        if day.date() >= (jan4 - timedelta(days=(jan4.weekday() - start) % 7)).date():
            return year
    return day.year - 1


def dateutil_departs_at(parts, dtstart):
    """Whether dateutil departs from RFC 5545 for this rule from this DTSTART: with week numbers,
    INTERVAL counts week-years from the one holding DTSTART, dateutil calendar years from its own."""
    names = dict(p.split("=", 1) for p in parts)
    if "BYWEEKNO" not in names or int(names.get("INTERVAL", "1")) == 1:
        return False
    return week_year(dtstart, names.get("WKST", "MO")) != dtstart.year


def dateutil_rule(text, dtstart):
    return du.rrulestr("RRULE:" + text, dtstart=dtstart, ignoretz=True)


class GiveUp(Exception):
    pass


def give_up(signum, frame):
    raise GiveUp()


def main():
    signal.signal(signal.SIGALRM, give_up)
    tool = sys.argv[1]
    cases = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 5545)
    jobs = []
    done = 0
    attempts = 0
    while done < cases and attempts < cases * 20:
        attempts += 1
        parts, freq = make_rule(rng)
        if dateutil_departs(parts):
            continue
        start = datetime(rng.randint(1998, 2030), rng.randint(1, 12), rng.randint(1, 28),
                         rng.randint(0, 23), rng.choice([0, 15, 30, 45]), rng.choice([0, 0, 30]))
        ending = rng.random()
        span_days = 3 if freq == "MINUTELY" else 60 if freq == "HOURLY" else 3000
        # dateutil walks on to the year 9999 for a rule that matches nothing, UNTIL or not: such
        # rules are given up after a moment.
        search = ";".join(parts + ["UNTIL=" + fmt(start + timedelta(days=span_days))])
        try:
            signal.setitimer(signal.ITIMER_REAL, 0.05)
            first = dateutil_rule(search, start).after(start - timedelta(seconds=1), inc=True)
        except Exception:
            continue
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
        if first is None or dateutil_departs_at(parts, first):
            continue
        if ending < 0.3:
            parts.append("COUNT=%d" % rng.randint(1, 40))
        elif ending < 0.6:
            parts.append("UNTIL=" + fmt(first + timedelta(days=rng.randint(0, span_days))))
        text = ";".join(parts)
        # A window at the start, or later on, so that both the walk from the start and the jump
        # ahead to the window are compared.
        offset = 0 if rng.random() < 0.4 else rng.randint(0, span_days)
        window_from = first + timedelta(days=offset) - timedelta(hours=rng.randint(0, 48))
        window_to = window_from + timedelta(days=rng.randint(1, max(2, span_days // 4)))
        # dateutil is told where to stop for an open rule; that changes nothing inside the window.
        oracle = text if ending < 0.6 else text + ";UNTIL=" + fmt(window_to + timedelta(days=1))
        rule = dateutil_rule(oracle, first)
        if next(iter(rule), None) != first:
            continue
        expected = [d for d in rule.between(window_from, window_to, inc=True) if d < window_to]
        if len(expected) > 4000:
            continue
        document = ("BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:case\r\nDTSTART:%s\r\nRRULE:%s\r\n"
                    "SUMMARY:x\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n") % (fmt(first), text)
        jobs.append((first, text, window_from, window_to, document, [fmt(d) for d in expected]))
        done += 1

    def check(job):
        first, text, window_from, window_to, document, want = job
        run = subprocess.run([tool, "--from", fmt(window_from), "--to", fmt(window_to)],
                             input=document.encode(), capture_output=True, env={"TZ": "UTC"})
        got = run.stdout.decode().split()
        if run.returncode == 0 and got == want:
            return None
        missing = [x for x in want if x not in got][:5]
        extra = [x for x in got if x not in want][:5]
        return "DTSTART:%s RRULE:%s window %s..%s exit %d stderr %r missing %s extra %s" % (
            fmt(first), text, fmt(window_from), fmt(window_to), run.returncode,
            run.stderr.decode().strip(), missing, extra)

    with ThreadPoolExecutor(max_workers=4) as pool:
        failures = [f for f in pool.map(check, jobs) if f]
    instances = sum(len(job[5]) for job in jobs)
    for f in failures:
        print(f, file=sys.stderr)
    print("%d cases, %d instances compared, %d cases differ" % (done, instances, len(failures)), file=sys.stderr)
    sys.exit(1 if failures or done < cases // 2 else 0)


if __name__ == "__main__":
    main()
