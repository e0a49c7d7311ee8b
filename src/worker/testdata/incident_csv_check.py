#!/usr/bin/env python3
"""Reads an incidents export as a spreadsheet importer would and checks it.

Usage: incident_csv_check.py FILE EXPECTED_JSON

EXPECTED_JSON maps zone names to the cell each must come back as. Checks: the
23 header names in order, 23 cells in every row, LF line ends (no CRLF), no
cell that begins a formula (=, +, -, @, TAB or CR), every expected zone cell
present, a zone cell beginning with white space quoted in the file, and the local
start time equal to what zoneinfo makes of the UTC one in the named zone.
Prints what failed and exits 1; exits 0 when all holds.
"""
import csv
import io
import json
import sys
from datetime import datetime, timezone
from zoneinfo import ZoneInfo

COLUMNS = [
    "incident_id", "zone_id", "zone", "kind", "state", "start_local", "start_utc", "end_local", "end_utc",
    "duration_s", "people", "cameras", "alerts_sent", "notified", "acknowledged_by", "acknowledged_local",
    "ack_after_s", "note", "reason", "time_zone", "rule_id", "condition", "object",
]


def main():
    path, expected = sys.argv[1], json.loads(sys.argv[2])
    raw = open(path, "rb").read()
    failures = []
    if not raw.endswith(b"\n") or b"\r\n" in raw:
        failures.append("lines do not end in LF alone")
    rows = list(csv.reader(io.StringIO(raw.decode("utf-8"), newline=""), strict=True))
    if not rows or rows[0] != COLUMNS:
        failures.append("header: %r" % (rows[0] if rows else None))
    zones = set()
    for row in rows[1:]:
        if len(row) != len(COLUMNS):
            failures.append("row of %d cells" % len(row))
            continue
        for cell in row:
            if cell and cell[0] in "=+-@\t\r":
                failures.append("formula cell %r" % cell)
        d = dict(zip(COLUMNS, row))
        zones.add(d["zone"])
        utc = datetime.strptime(d["start_utc"], "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=timezone.utc)
        local = utc.astimezone(ZoneInfo(d["time_zone"])).isoformat()
        if local != d["start_local"]:
            failures.append("start_local %s, zoneinfo says %s" % (d["start_local"], local))
    for name, cell in expected.items():
        if cell not in zones:
            failures.append("zone %r did not come back as %r" % (name, cell))
    for cell in expected.values():
        if cell[:1].isspace() and b'"' + cell.encode() + b'"' not in raw:
            failures.append("zone cell %r is not quoted" % cell)
    print("\n".join(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
