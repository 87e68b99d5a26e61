#!/usr/bin/python3
# Reads an smdhost export back as a spreadsheet or a JSON consumer would (Python's csv and json
# modules) and checks it against the record events of the same run: the same records in the
# same order, each channel's value the same float, each time RFC 3339 with its offset.
import csv
import datetime
import json
import struct
import sys


def as_float(x):
    return struct.unpack("f", struct.pack("f", float(x)))[0]


def fail(message):
    print(message)
    sys.exit(1)


def main():
    events_file, export_file, fmt, data_id, first_column = sys.argv[1:6]
    data_id = int(data_id)
    events = []
    with open(events_file, encoding="utf-8") as f:
        for line in f:
            e = json.loads(line)
            if e.get("event") == "record" and e["data_id"] == data_id and not e.get("restored"):
                events.append(e["values"])
    rows = []
    with open(export_file, encoding="utf-8", newline="") as f:
        if fmt == "csv":
            reader = csv.reader(f)
            header = next(reader)
            if header[:2] != ["time", "data_id"] or header[2] != first_column:
                fail("header: %r" % header)
            keys = [h.split(" ")[0] for h in header[2:]]
            for r in reader:
                if int(r[1]) != data_id:
                    fail("a row of data id %s" % r[1])
                rows.append((r[0], dict(zip(keys, r[2:]))))
        else:
            lines = [json.loads(line) for line in f]
            # one line describing each device's channels first, then the records
            headers = [h for h in lines if "channels" in h]
            if lines[: len(headers)] != headers:
                fail("a description after a record")
            header = [h for h in headers if h["data_id"] == data_id]
            if len(header) != 1 or header[0]["channels"][0]["signal_name"] != first_column:
                fail("headers: %r" % headers)
            for r in lines[len(headers):]:
                if r["data_id"] == data_id:
                    rows.append((r["time"], r["values"]))
    if len(rows) != len(events):
        fail("%d rows, %d record events" % (len(rows), len(events)))
    for n, ((time, values), event) in enumerate(zip(rows, events)):
        if datetime.datetime.fromisoformat(time).utcoffset() is None:
            fail("row %d: a time without an offset: %s" % (n, time))
        if set(values) != set(event):
            fail("row %d: channels %r, the event's %r" % (n, sorted(values), sorted(event)))
        for key, v in event.items():
            if as_float(values[key]) != as_float(v):
                fail("row %d: %s is %s, the event's %s" % (n, key, values[key], v))
    print("ok %d" % len(rows))


main()
