"""A second CalDAV client for the engine's end-to-end tests, acting on the server behind the engine's back.

Usage: caldav_client.py CALENDAR_URL COMMAND [ARGS]
  list                   prints "UID<TAB>SUMMARY" for every event, sorted by UID
  create UID SUMMARY     stores a new one-hour event
  edit UID SUMMARY       changes the summary of the event with that UID
  delete UID             deletes the event with that UID
  get UID                prints the stored text of the event with that UID
The user and password come from ZC_CALDAV_USER and ZC_CALDAV_PASSWORD (both may be empty).
"""

import os
import sys

import caldav


def open_calendar(url):
    user = os.environ.get("ZC_CALDAV_USER") or None
    password = os.environ.get("ZC_CALDAV_PASSWORD") or None
    client = caldav.DAVClient(url=url, username=user, password=password)
    return client.calendar(url=url)


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    calendar = open_calendar(argv[1])
    command, args = argv[2], argv[3:]
    if command == "list":
        rows = []
        for event in calendar.events():
            vevent = event.vobject_instance.vevent
            rows.append((vevent.uid.value, vevent.summary.value))
        for uid, summary in sorted(rows):
            print(uid + "\t" + summary)
    elif command == "create":
        uid, summary = args
        calendar.save_event(
            "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Otro cliente//ES\r\nBEGIN:VEVENT\r\n"
            "UID:" + uid + "\r\nDTSTAMP:20250601T000000Z\r\nDTSTART:20250625T080000Z\r\n"
            "DTEND:20250625T090000Z\r\nSUMMARY:" + summary + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n")
    elif command == "edit":
        uid, summary = args
        event = calendar.event_by_uid(uid)
        vevent = event.vobject_instance.vevent
        vevent.summary.value = summary
        sequence = int(vevent.sequence.value) + 1 if hasattr(vevent, "sequence") else 1
        if hasattr(vevent, "sequence"):
            vevent.sequence.value = str(sequence)
        else:
            vevent.add("sequence").value = str(sequence)
        event.save()
    elif command == "get":
        (uid,) = args
        sys.stdout.write(calendar.event_by_uid(uid).data)
    elif command == "delete":
        (uid,) = args
        calendar.event_by_uid(uid).delete()
    else:
        print("unknown command " + command, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
