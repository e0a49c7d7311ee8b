"""Occurrence days of schedules by python-dateutil, an independent reader of
the same RRULE subset. Reads one JSON case a line on standard input and
prints, a line each, the dates (YYYY-MM-DD) on which the window starts."""
import json
import sys
from datetime import datetime, date, timedelta
from zoneinfo import ZoneInfo

from dateutil.rrule import rrulestr


def occurrences(case):
    zone = ZoneInfo(case["zone"])
    hh, mm = map(int, case["from"].split(":"))
    first = date.fromisoformat(case["start"] or case["range_start"])
    last = date.fromisoformat(case["range_end"])
    dtstart = datetime(first.year, first.month, first.day, hh, mm, tzinfo=zone)
    parts = []
    until = None
    for part in case["rrule"].split(";"):
        key, value = part.split("=", 1)
        if key == "UNTIL":
            until = value
        else:
            parts.append(part)
    rule = rrulestr(";".join(parts), dtstart=dtstart)
    if until is not None:
        if len(until) == 8:  # a whole date: its day counts
            u = datetime.strptime(until, "%Y%m%d").replace(hour=23, minute=59, second=59, tzinfo=zone)
        elif until.endswith("Z"):
            u = datetime.strptime(until, "%Y%m%dT%H%M%SZ").replace(tzinfo=ZoneInfo("UTC"))
        else:  # a floating local time, read in the zone
            u = datetime.strptime(until, "%Y%m%dT%H%M%S").replace(tzinfo=zone)
        rule = rule.replace(until=u)
    end = date.fromisoformat(case["end"]) if case["end"] else last
    excluded = set(case["exdates"])
    days = []
    for when in rule.between(dtstart - timedelta(seconds=1), datetime(last.year, last.month, last.day, 23, 59, tzinfo=zone)):
        d = when.date()
        if d <= end and d <= last and d.isoformat() not in excluded:
            days.append(d.isoformat())
    return days


for line in sys.stdin:
    print(" ".join(occurrences(json.loads(line))))
