"""What the suite asks the database and the service's output after a fault."""

import re

# Rows that only a half-stored listen leaves: each count must be zero. (An album without an
# artist link is no sign of one: MultiScrobbler's albums are stored without artists.)
HALF_STORED = {
    "listens without their track":
        "SELECT COUNT(*) FROM `scrobbles` s LEFT JOIN `tracks` t ON t.`uuid` = s.`track` "
        "WHERE t.`uuid` IS NULL",
    "tracks without an artist link":
        "SELECT COUNT(*) FROM `tracks` t WHERE NOT EXISTS "
        "(SELECT 1 FROM `track_artist` ta WHERE ta.`track` = t.`uuid`)",
    "tracks without an album link":
        "SELECT COUNT(*) FROM `tracks` t WHERE NOT EXISTS "
        "(SELECT 1 FROM `track_album` ta WHERE ta.`track` = t.`uuid`)",
    "artist links to no artist":
        "SELECT COUNT(*) FROM `track_artist` ta LEFT JOIN `artists` a ON a.`uuid` = ta.`artist` "
        "WHERE a.`uuid` IS NULL",
}

# Lines in the service's output that mean it broke rather than failed a request.
BROKEN = re.compile(r"AddressSanitizer|ThreadSanitizer|runtime error:|terminate called|"
                    r"Segmentation fault|Handler failed on|double free")


def rows_per_track(db, tag):
    rows = db.sql(
        "SELECT t.`name`, COUNT(*) FROM `scrobbles` s JOIN `tracks` t ON t.`uuid` = s.`track` "
        f"WHERE t.`name` LIKE 'Fault {tag} Track %' GROUP BY t.`name`")
    return {name: int(count) for name, count in rows}


def half_stored(db):
    """The non-zero counts of HALF_STORED."""
    found = {}
    for what, query in HALF_STORED.items():
        n = db.value(query)
        if n:
            found[what] = n
    return found


class Outcome:
    """The listens of one scenario against the rows stored for them."""

    def __init__(self, load, db):
        rows = rows_per_track(db, load.tag)
        self.sent = load.sent()
        self.listens = len(load.listens)
        self.acknowledged = len(load.acknowledged)
        self.stored = sum(rows.values())
        self.lost = 0
        self.duplicated = 0
        self.stored_unacknowledged = 0
        for listen in load.listens:
            n = rows.get(listen.track, 0)
            if listen.index in load.acknowledged and n == 0:
                self.lost += 1
            if n > 1:
                self.duplicated += 1
            if listen.index not in load.acknowledged and n > 0:
                self.stored_unacknowledged += 1
        self.half = half_stored(db)

    def ok(self):
        return self.lost == 0 and self.duplicated == 0 and not self.half

    def line(self):
        text = (f"sent {self.sent}, acknowledged {self.acknowledged}, stored {self.stored}, "
                f"lost {self.lost}, duplicated {self.duplicated}")
        return text


def broken_lines(output, since=0):
    return [line for line in output[since:].splitlines() if BROKEN.search(line)]
