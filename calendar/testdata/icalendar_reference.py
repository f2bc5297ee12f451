#!/usr/bin/python3
"""A second iCalendar reader and writer for the calendar tests: Debian's
python3-icalendar.

  icalendar_reference.py events FILE   prints, as JSON, the UID, SUMMARY and
                                       DTSTART of every VEVENT directly inside
                                       each calendar of FILE, in file order
                                       (or {"error": ...} when it cannot read
                                       the file)
  icalendar_reference.py write FILE    writes a calendar as python3-icalendar
                                       writes it: lines folded at 75 octets,
                                       escaped texts, a zoned start, a
                                       recurrence rule and attendees whose
                                       quoted names hold commas

DTSTART is given as its form ("date", "utc", "zoned", "floating"), its
wall-clock reading in Unix seconds taken as UTC (a zone is never applied),
and the TZID it was written with.
"""
import calendar
import datetime
import json
import sys

import icalendar
import pytz


def first(value):
    return value[0] if isinstance(value, list) else value


def text(component, name):
    value = first(component.get(name))
    return None if value is None else str(value)


def dtstart(event):
    prop = first(event.get("DTSTART"))
    if prop is None:
        return None
    try:
        value = prop.dt
    except AttributeError:
        return None
    tzid = prop.params.get("TZID")
    if isinstance(value, datetime.datetime):
        seconds = calendar.timegm(value.replace(tzinfo=None).timetuple())
        if tzid is not None:
            form = "zoned"
        elif value.tzinfo is not None:
            form = "utc"
        else:
            form = "floating"
    elif isinstance(value, datetime.date):
        seconds = calendar.timegm(value.timetuple())
        form = "date"
    else:
        return None
    return {"form": form, "seconds": seconds, "tzid": None if tzid is None else str(tzid)}


def events(path):
    with open(path, "rb") as f:
        data = f.read()
    try:
        calendars = icalendar.Calendar.from_ical(data, multiple=True)
    except Exception as e:  # the file is not one this reader takes
        json.dump({"error": type(e).__name__}, sys.stdout)
        return
    out = []
    for cal in calendars:
        for component in cal.subcomponents:
            if component.name != "VEVENT":
                continue
            out.append({"uid": text(component, "UID"),
                        "summary": text(component, "SUMMARY"),
                        "dtstart": dtstart(component)})
    json.dump(out, sys.stdout, ensure_ascii=False)


def write(path):
    cal = icalendar.Calendar()
    cal.add("prodid", "-//Quillmark tests//python3-icalendar//EN")
    cal.add("version", "2.0")
    berlin = pytz.timezone("Europe/Berlin")

    event = icalendar.Event()
    event.add("uid", "20240312T083000-planning@example.com")
    event.add("summary", "Plan, review; ship \\ celebrate\nthen rest")
    event.add("description",
              "Gro\u00dfe Runde im B\u00fcro am See: Tagesordnung, Protokoll, "
              "Beschl\u00fcsse und offene Punkte \u2014 bitte vorbereiten. "
              "\u65e5\u672c\u8a9e\u306e\u8aac\u660e\u3082\u3042\u308a\u307e\u3059\u3002")
    event.add("location", "Room 4, Building B")
    event.add("dtstart", berlin.localize(datetime.datetime(2024, 3, 12, 8, 30, 0)))
    event.add("dtend", berlin.localize(datetime.datetime(2024, 3, 12, 9, 45, 0)))
    event.add("dtstamp", datetime.datetime(2024, 3, 1, 12, 0, 0, tzinfo=pytz.utc))
    event.add("rrule", {"freq": "weekly", "byday": ["TU", "TH"], "count": 10})
    event.add("categories", ["Planning", "Review, final"])
    event.add("sequence", 4)
    organizer = icalendar.vCalAddress("mailto:boss@example.com")
    organizer.params["cn"] = icalendar.vText("Boss, The")
    event.add("organizer", organizer, encode=0)
    for address, name, rsvp in (("mailto:jane@example.com", "Doe, Jane", "TRUE"),
                                ("mailto:joe@example.com", "Bloggs; Joe: Jr.", "FALSE")):
        attendee = icalendar.vCalAddress(address)
        attendee.params["cn"] = icalendar.vText(name)
        attendee.params["ROLE"] = icalendar.vText("REQ-PARTICIPANT")
        attendee.params["RSVP"] = icalendar.vText(rsvp)
        event.add("attendee", attendee, encode=0)
    cal.add_component(event)

    allday = icalendar.Event()
    allday.add("uid", "holiday@example.com")
    allday.add("summary", "Holiday")
    allday.add("dtstart", datetime.date(2024, 12, 25))
    allday.add("dtstamp", datetime.datetime(2024, 3, 1, 12, 0, 0, tzinfo=pytz.utc))
    cal.add_component(allday)

    with open(path, "wb") as f:
        f.write(cal.to_ical())


if __name__ == "__main__":
    {"events": events, "write": write}[sys.argv[1]](sys.argv[2])
