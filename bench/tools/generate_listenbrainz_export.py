#!/usr/bin/env python3
"""Writes a ListenBrainz export (JSON lines, one listen a line) for bench/import.

    generate_listenbrainz_export.py LISTENS FILE

A catalogue of LISTENS/200 artists, LISTENS/50 albums and LISTENS/10 tracks, each track played
about ten times, three minutes apart, oldest first, from 2015 on; one listen in five names
MusicBrainz ids. The same arguments give the same file.
"""
import json
import sys
import uuid


def mbid(kind, number):
    return str(uuid.uuid5(uuid.NAMESPACE_URL, f"bench:{kind}:{number}"))


def main():
    listens, path = int(sys.argv[1]), sys.argv[2]
    artists, albums, tracks = max(1, listens // 200), max(1, listens // 50), max(1, listens // 10)
    start = 1420070400
    with open(path, "w", encoding="utf-8") as out:
        for i in range(listens):
            track = (i * 7919) % tracks
            album = track % albums
            artist = album % artists
            info = {"duration_ms": 180000 + track % 120000, "submission_client": "bench"}
            if track % 5 == 0:
                info.update({"artist_mbids": [mbid("artist", artist)],
                             "release_mbid": mbid("album", album),
                             "recording_mbid": mbid("track", track)})
            line = {"listened_at": start + i * 180,
                    "track_metadata": {"artist_name": f"Bench Artist {artist}",
                                       "release_name": f"Bench Album {album}",
                                       "track_name": f"Bench Track {track}",
                                       "additional_info": info}}
            out.write(json.dumps(line, separators=(",", ":")) + "\n")


if __name__ == "__main__":
    main()
