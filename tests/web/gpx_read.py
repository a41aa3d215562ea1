#!/usr/bin/python3
"""Reads a GPX file with gpxpy (Debian's python3-gpxpy) and prints what it found as JSON:
the tracks' names and types and every point with its position, elevation, time and the
TrackPointExtension and PowerExtension values. Exit status 2 when gpxpy refuses the file."""
import json
import sys

import gpxpy
import gpxpy.gpx

TPX = "{http://www.garmin.com/xmlschemas/TrackPointExtension/v1}"
PWR = "{http://www.garmin.com/xmlschemas/PowerExtension/v1}"


def extension_values(point):
    out = {}
    for ext in point.extensions:
        if ext.tag == PWR + "PowerInWatts":
            out["power"] = int(ext.text)
        elif ext.tag == TPX + "TrackPointExtension":
            for child in ext:
                if child.tag == TPX + "hr":
                    out["hr"] = int(child.text)
                elif child.tag == TPX + "cad":
                    out["cad"] = int(child.text)
    return out


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        try:
            gpx = gpxpy.parse(f)
        except gpxpy.gpx.GPXException as e:
            print("gpxpy refused the file:", e, file=sys.stderr)
            sys.exit(2)
    tracks = []
    for track in gpx.tracks:
        points = []
        for segment in track.segments:
            for p in segment.points:
                item = {"lat": p.latitude, "lon": p.longitude, "ele": p.elevation,
                        "time": p.time.isoformat() if p.time else None}
                item.update(extension_values(p))
                points.append(item)
        tracks.append({"name": track.name, "type": track.type, "points": points})
    print(json.dumps({"version": gpx.version, "tracks": tracks}))


main()
